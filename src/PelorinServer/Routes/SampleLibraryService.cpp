#include "PelorinServer/Routes/SampleLibraryService.h"

#include "PelorinMedia/Generated/SampleMediaCache.h"
#include "PelorinServer/Routes/RouteSupport.h"

namespace pelorin {

std::vector<SampleLibrary::QueryItem> sampleQueryItems(std::string_view target) {
    std::vector<SampleLibrary::QueryItem> items;
    const size_t question = target.find('?');
    if (question == std::string_view::npos) return items;
    std::string_view query = target.substr(question + 1);
    while (!query.empty()) {
        const size_t amp = query.find('&');
        const std::string_view item = query.substr(0, amp);
        if (!item.empty()) {
            const size_t eq = item.find('=');
            const auto name = percentDecoded(item.substr(0, eq));
            std::optional<std::string> value;
            bool decoded = name.has_value();
            if (eq != std::string_view::npos) {
                value = percentDecoded(item.substr(eq + 1));
                decoded = decoded && value.has_value();
            }
            if (decoded) items.push_back({*name, value});
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return items;
}

HttpResponse SampleLibraryService::handle(const HttpRequest& request) const {
    const auto answer = library_.respond(request.method, request.path, sampleQueryItems(request.target));
    if (const auto* body = std::get_if<SampleLibrary::JsonBody>(&answer)) return jsonResponse(body->bytes);
    if (const auto* status = std::get_if<SampleLibrary::Status>(&answer)) {
        HttpResponse response;
        response.head.status = static_cast<int>(status->code);
        return response;
    }
    const auto& media = std::get<SampleLibrary::Media>(answer);
    return cachedFileResponse(files_, cache_.file(media, request.stop), media.contentType, request);
}

} // namespace pelorin
