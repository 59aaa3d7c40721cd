#pragma once
// Volume facts answered from a script, for tests and disposable runs: each
// declared folder (and everything below it) gets the facts declared for it,
// or a failed request; any other folder a failed request.
//
// Shared object: hold it through a shared_ptr. Thread-safe; declarations and
// lookups happen under one lock.

#include "Platform/Volumes/VolumeInfoSource.h"

#include <mutex>
#include <string>
#include <vector>

namespace pelorin {

class ScriptedVolumeInfo final : public VolumeInfoSource {
public:
    /// Declares the volume at `folder`, replacing an earlier declaration of
    /// the same folder; `facts` absent scripts a failed request.
    void set(const std::filesystem::path& folder, std::optional<VolumeFacts> facts);

    /// The facts of the most specific declared folder holding `folder`.
    std::optional<VolumeFacts> facts(const std::filesystem::path& folder) const override;

private:
    struct Entry {
        std::string prefix;
        std::optional<VolumeFacts> facts;
    };
    static std::string normalised(const std::filesystem::path& folder);

    mutable std::mutex lock_;
    std::vector<Entry> volumes_;  // longest prefix first
};

} // namespace pelorin
