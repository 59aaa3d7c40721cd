#pragma once
// The sample library over HTTP: the phone library API answered from the
// built-in demo library, on the same listener, TLS identity, time-outs and
// caps as the real server. The data is generated, so nothing is signed or
// paired. JSON answers go out as they are; a bare status goes out with an
// empty body; media is produced once through the cache and sent as a file
// (with byte ranges), like a thumbnail of the real server.
//
// The library never changes, so each JSON answer is encoded once and kept,
// keyed by the request as it arrived (method, path and query items) and, for
// the answers that follow the time zone, the zone at the moment: a kept
// answer is byte for byte what `respond` gives. What is kept is bounded
// (`maxKeptAnswers`, `maxKeptBytes`); when a new answer would pass either
// bound, everything kept is let go and keeping starts over.
//
// Threading: `handle` runs on the server's blocking-I/O pool, many calls at
// once; the library is immutable, the kept answers are behind a lock of
// their own, and the media cache serialises its own work. The library and
// the media cache must outlive the service.

#include "PelorinCore/Sample/SampleLibrary.h"
#include "PelorinServer/Http/HttpMessage.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace pelorin {

class FileSystem;
class SampleMediaCache;

class SampleLibraryService {
public:
    static constexpr size_t maxKeptAnswers = 4096;
    static constexpr size_t maxKeptBytes = size_t(64) << 20;

    SampleLibraryService(const SampleLibrary& library, SampleMediaCache& cache, FileSystem& files)
        : library_(library), cache_(cache), files_(files) {}

    HttpResponse handle(const HttpRequest& request) const;
    /// The kept answer to `request`, when there is one: what `handle` would
    /// send, found without waiting (the server's prompt handler).
    std::optional<HttpResponse> keptResponse(const HttpRequest& request) const;

    /// How many JSON answers are kept now.
    size_t keptAnswers() const;

private:
    /// The JSON body kept under `key`, or none.
    std::shared_ptr<const std::string> keptAnswer(const std::string& key) const;
    void keepAnswer(const std::string& key, std::shared_ptr<const std::string> body) const;

    const SampleLibrary& library_;
    SampleMediaCache& cache_;
    FileSystem& files_;
    mutable std::mutex answersMutex_;
    mutable std::unordered_map<std::string, std::shared_ptr<const std::string>> answers_;
    mutable size_t answerBytes_ = 0;
};

/// The query items of a request target in order, each name and value
/// percent-decoded ("+" stays "+"); an item without "=" has no value, and an
/// item whose name or value does not decode is dropped.
std::vector<SampleLibrary::QueryItem> sampleQueryItems(std::string_view target);

} // namespace pelorin
