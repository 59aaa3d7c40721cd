#pragma once
// The sample library over HTTP: the phone library API answered from the
// built-in demo library, on the same listener, TLS identity, time-outs and
// caps as the real server. The data is generated, so nothing is signed or
// paired. JSON answers go out as they are; a bare status goes out with an
// empty body; media is produced once through the cache and sent as a file
// (with byte ranges), like a thumbnail of the real server.
//
// Threading: `handle` runs on the server's blocking-I/O pool, many calls at
// once; the library is immutable and the cache serialises its own work. The
// library and the cache must outlive the service.

#include "PelorinCore/Sample/SampleLibrary.h"
#include "PelorinServer/Http/HttpMessage.h"

#include <string_view>
#include <vector>

namespace pelorin {

class FileSystem;
class SampleMediaCache;

class SampleLibraryService {
public:
    SampleLibraryService(const SampleLibrary& library, SampleMediaCache& cache, FileSystem& files)
        : library_(library), cache_(cache), files_(files) {}

    HttpResponse handle(const HttpRequest& request) const;

private:
    const SampleLibrary& library_;
    SampleMediaCache& cache_;
    FileSystem& files_;
};

/// The query items of a request target in order, each name and value
/// percent-decoded ("+" stays "+"); an item without "=" has no value, and an
/// item whose name or value does not decode is dropped.
std::vector<SampleLibrary::QueryItem> sampleQueryItems(std::string_view target);

} // namespace pelorin
