#pragma once
// Movies and audio through FFmpeg: container, stream and chapter tags, an
// attached picture, the duration and the shown pixel size. Stateless and
// thread-safe; only reads. Needs `mediaLibraries()` set up.

#include "PelorinCore/Coding/MetadataValue.h"

#include <filesystem>
#include <stop_token>

namespace pelorin::reading {

/// Throws MediaReadError with FFmpeg's own description when the file does not
/// open as a movie or audio file of an allowed container.
MetadataValue readMovie(const std::filesystem::path& file, const std::stop_token& stop);

} // namespace pelorin::reading
