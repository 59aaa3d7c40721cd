#pragma once
// Pieces shared by the route sources: the item lookup of the ":id" routes
// and the JSON answer. Internal to the routes.

#include "PelorinCore/Records/AssetRecord.h"
#include "PelorinServer/Http/Router.h"
#include "PelorinServer/Routes/LibraryServer.h"

#include <filesystem>
#include <string>

namespace pelorin {

/// The visible item named by the percent-decoded ":id"; HttpError 404 for a
/// missing or undecodable parameter, an absent or a hidden item.
AssetRecord lookUpAsset(const LibraryServer& server, const RouteParameters& parameters);

/// The thumbnail and file routes.
HttpResponse thumbnailRoute(const LibraryServer& server, const HttpRequest& request,
                            const RouteParameters& parameters);
HttpResponse fileRoute(const LibraryServer& server, const HttpRequest& request, const RouteParameters& parameters);

/// The file at `path` (its last component not a link) with one-year private
/// caching and byte ranges, streamed from the blocking-I/O pool; 404 when it
/// cannot be opened then.
HttpResponse cachedFileResponse(FileSystem& files, const std::filesystem::path& path, const std::string& contentType,
                                const HttpRequest& request);

/// POST "/v1/pair".
HttpResponse pairingRoute(const LibraryServer& server, const HttpRequest& request);

} // namespace pelorin
