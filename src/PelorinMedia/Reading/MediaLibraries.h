#pragma once
// The media libraries' one-time set-up, shared by every format's reader:
// exiv2 muted with its XMP toolkit locked, FFmpeg quiet, libheif and libvips
// started (vips with no operation cache). Thread-safe: the first call does
// the set-up, later ones wait for it and return at once.

#include <stop_token>

namespace pelorin::reading {

struct MediaLibraries {
    /// Whether libvips started; its readers fail their files without it.
    bool vipsReady = false;
};

const MediaLibraries& mediaLibraries();

/// Throws CancellationError once `stop` is triggered.
void checkStop(const std::stop_token& stop);

} // namespace pelorin::reading
