#pragma once
// The media libraries' one-time set-up, shared by every format's reader:
// exiv2 muted with its XMP toolkit locked, FFmpeg quiet, libheif and libvips
// started (vips with no operation cache). Thread-safe: the first call does
// the set-up, later ones wait for it and return at once.

#include <mutex>
#include <stop_token>

namespace pelorin::reading {

struct MediaLibraries {
    /// Whether libvips started; its readers fail their files without it.
    bool vipsReady = false;
};

const MediaLibraries& mediaLibraries();

/// While it lives, the calling thread alone parses XMP with exiv2. The XMP
/// toolkit under exiv2 is not safe to enter from two threads at once (a
/// packet parsed beside another can come back empty, with no error), and
/// exiv2 itself locks only its namespace registration. So every exiv2 call
/// that parses or writes XMP runs under one: `XmpParser::decode` and
/// `encode`, and `Image::readMetadata`, which parses the file's own packet
/// (an XMP sidecar is all packet). The media libraries are set up first.
/// Recursive on one thread; holds no other lock and calls nothing back.
class XmpToolkitHold {
public:
    XmpToolkitHold();
    XmpToolkitHold(const XmpToolkitHold&) = delete;
    XmpToolkitHold& operator=(const XmpToolkitHold&) = delete;

private:
    std::unique_lock<std::recursive_mutex> lock_;
};

/// Throws CancellationError once `stop` is triggered.
void checkStop(const std::stop_token& stop);

} // namespace pelorin::reading
