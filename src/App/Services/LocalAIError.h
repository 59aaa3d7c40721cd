#pragma once
// The failures of the local AI flows, in the "LocalAI" domain with the codes
// the screens and the worker contract use:
// - 4: an explanation was asked for without an explanation pack;
// - 5: no worker can run here (its program is missing or cannot start), so
//   every request fails at once;
// - 6: the worker answered a request with an error, ended while a request
//   was under way, or did not answer in time.
// Plus the file-not-found failure of an explanation without any thumbnail
// (the classic "no such file" error, code 260). Immutable; any thread.

#include "PelorinCore/Foundation/Error.h"

#include <string>

namespace pelorin {

class LocalAIError : public Error {
public:
    static constexpr const char* kDomain = "LocalAI";
    static constexpr int kQualityMissing = 4;
    static constexpr int kRuntimeUnavailable = 5;
    static constexpr int kWorkerFailed = 6;
    static constexpr const char* kQualityMissingText = "Install the Quality pack to request explanations.";
    /// The sentence as first written; the screen shows its rewording.
    static constexpr const char* kRuntimeUnavailableText =
        "This AI runtime requires Apple Silicon, 16 GB RAM and macOS 26.2 or later. Backup and browsing remain "
        "available.";
    static constexpr const char* kWorkerEndedText = "The local AI worker ended unexpectedly.";
    static constexpr const char* kNoReplyText = "The local AI worker did not answer in time.";

    LocalAIError(int code, const std::string& sentence) : Error(sentence), code_(code) {}
    int code() const { return code_; }

    static LocalAIError runtimeUnavailable() { return {kRuntimeUnavailable, kRuntimeUnavailableText}; }
    static LocalAIError qualityMissing() { return {kQualityMissing, kQualityMissingText}; }

private:
    int code_;
};

/// None of the items of an explanation has a thumbnail.
class NoSuchFileError : public Error {
public:
    NoSuchFileError() : Error("The file couldn’t be opened because there is no such file.") {}
    int code() const { return 260; }
};

} // namespace pelorin
