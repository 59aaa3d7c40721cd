#pragma once
// What a folder's volume says about itself: name, UUID, size, free space,
// whether it is the machine's own disk and whether it is mounted read-only.
// The screens show these facts for each destination and the space checks
// read the free figures.
//
// An interface with a real implementation (SystemVolumeInfo) and a scripted
// one for tests (ScriptedVolumeInfo); callers never learn which.
// Thread-safety: implementations must be callable from any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace pelorin {

/// The facts of one volume; each is absent when the volume does not say.
struct VolumeFacts {
    std::optional<std::string> name;                ///< the file system's label
    std::optional<std::string> uuid;                ///< the file system's UUID
    std::optional<int64_t> totalBytes;
    std::optional<int64_t> availableBytes;          ///< free to an unprivileged writer
    std::optional<int64_t> availableForImportantUsage;
    std::optional<bool> isInternal;                 ///< a fixed disk of this machine
    std::optional<bool> isReadOnly;                 ///< mounted read-only

    friend bool operator==(const VolumeFacts&, const VolumeFacts&) = default;
};

class VolumeInfoSource {
public:
    virtual ~VolumeInfoSource() = default;

    /// The facts of the volume holding `folder`, read in one request;
    /// nothing when the request fails as a whole. Never throws.
    virtual std::optional<VolumeFacts> facts(const std::filesystem::path& folder) const = 0;

protected:
    VolumeInfoSource() = default;
    VolumeInfoSource(const VolumeInfoSource&) = default;
    VolumeInfoSource& operator=(const VolumeInfoSource&) = default;
};

} // namespace pelorin
