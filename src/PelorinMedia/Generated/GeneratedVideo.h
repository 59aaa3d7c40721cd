#pragma once
// Short, silent, deterministic H.264 QuickTime movies whose frames are the
// generated photos of the same seed animated by their phase. Frame 0 is the
// still photo of that seed and size without a caption. Stateless and
// thread-safe; each call owns its encoder and buffers.

#include "PelorinCore/Foundation/Error.h"
#include "Platform/Files/FileSystem.h"
#include "Platform/Foundation/IdentifierSource.h"

#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>

namespace pelorin {

class GeneratedVideo {
public:
    GeneratedVideo() = delete;

    static constexpr std::int64_t averageBitRate = 1'500'000;

    /// A step of writing the movie failed.
    class Failure : public Error {
    public:
        enum class Kind {
            finish,      ///< the encoder or muxer failed; text() says why or names the step
            writerSetup, ///< the video track cannot be set up (no encoder, unsupported size)
            frame,       ///< no buffer or drawing surface for a frame
        };
        Failure(Kind kind, std::string text = {});
        Kind kind() const { return kind_; }
        /// For `finish`: the library's error description, or "start", "append"
        /// or "finish" when it gave none. Empty otherwise.
        const std::string& text() const { return text_; }

    private:
        Kind kind_;
        std::string text_;
    };

    /// The movie file itself cannot be created (the library's own reason).
    class WriterError : public Error {
    public:
        using Error::Error;
    };

    /// Number of frames written: max(1, seconds × framesPerSecond truncated).
    static std::int64_t frameCount(double seconds, std::int32_t framesPerSecond);

    /// Writes the movie to `path`. Whatever is at `path` is removed first; the
    /// movie is written under a temporary name beside it and renamed into
    /// place only once complete, so a failed or cancelled write leaves no file
    /// at `path`. Frame i is shown at i / framesPerSecond seconds with phase
    /// i / n.
    ///
    /// Preconditions (std::invalid_argument otherwise): framesPerSecond > 0
    /// and seconds × framesPerSecond finite and below 2^63.
    /// Throws Failure, WriterError, or CancellationError once `stop` is
    /// requested (checked before every frame).
    static void write(FileSystem& files, IdentifierSource& identifiers, std::int64_t seed,
                      const std::filesystem::path& path, std::int64_t width, std::int64_t height, double seconds,
                      std::int32_t framesPerSecond, std::stop_token stop = {});
};

} // namespace pelorin
