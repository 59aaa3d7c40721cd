#pragma once
// A folder-library server for route tests: a library folder with a few
// files, a catalog holding their items, a scripted clock, the pairing
// state, and requests run through the router as the transport would run
// them (streamed answers collected whole).

#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCore/Pairing/PairingInvite.h"
#include "PelorinServer/Http/Router.h"
#include "PelorinServer/Routes/LibraryServer.h"
#include "PelorinServer/Routes/PairingState.h"
#include "Platform/Files/FolderBookmarks.h"
#include "Platform/Time/WallClock.h"
#include "TestSupport.h"

#include <memory>
#include <string>
#include <vector>

namespace pelorin::test {

struct RouteAnswer {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string body;
    /// The producer failed after the head: the connection would close.
    bool cut = false;
    std::optional<std::string> field(std::string_view name) const;
    std::string message() const;  ///< error.message of a JSON error body, or ""
};

class FolderServerFixture {
public:
    static constexpr const char* kDevice = "phone-1";

    FolderServerFixture();

    /// Runs one request through the router; `signedBy` signs it with that
    /// device's key at the clock's time (moved by `age` seconds back).
    RouteAnswer call(const std::string& method, const std::string& target,
                     std::vector<std::pair<std::string, std::string>> headers = {}, const std::string& body = {});
    RouteAnswer signedCall(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {},
                           int64_t age = 0, const std::string& method = "GET");
    /// A paired phone whose key is known to the test.
    void pairDevice(const std::string& id, const std::vector<uint8_t>& key);
    PairingInvite openInvite(double ttl = 600);

    ScriptedWallClock clock;
    TempDir root;
    std::shared_ptr<Catalog> catalog = std::make_shared<Catalog>();
    PairingState pairing;
    FolderBookmarks bookmarks;
    LibraryServer server{.layout = LibraryLayout("/")};
    Router router;
    std::vector<uint8_t> deviceKey = std::vector<uint8_t>(32, 0x42);
    std::vector<std::string> paired;  ///< names passed to onPaired
};

} // namespace pelorin::test
