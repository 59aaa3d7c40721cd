// pelorin_serve: the phone server over a storage hub or a folder library
// copy, for tests, scripts and benchmarks. It loads (or makes) the server's
// identity in the given folder, serves on the given address and port, opens
// one pairing invite for the given hosts and writes its link to a file, then
// runs until SIGTERM or SIGINT. SIGUSR1 opens a fresh invite and writes its
// link again.
//
//   pelorin_serve (--hub DIR | --folder ROOT) --identity DIR --invite-file FILE
//                 [--host ADDR] [--port N] [--invite-host H]... [--name NAME]
//                 [--server-id ID]
//   pelorin_serve --sample --identity DIR [--cache DIR] [--now SECONDS]
//                 [--host ADDR] [--port N]
//
// It prints "listening <port>" on its standard output once it serves. An
// invite host without ":port" gets the bound port appended; without
// --invite-host the invite names the serving address, or for the wildcard
// address 0.0.0.0 this computer's own addresses. A refused command line
// exits 2 with its reason; --help prints the usage.
//
// With --sample it serves the built-in demo library instead, unsigned and
// without pairing (its data is generated), with the media produced into the
// cache folder (default "sample-cache" in the identity folder). It prints
// "pin <hex SHA-256 of the certificate>" before "listening", and "produced
// <name>" for each finished production of a media file. --now fixes the
// library's "now" (seconds since 1970) so its answers can be predicted.

#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCatalog/Hub/ReplicaThumbnailer.h"
#include "PelorinCatalog/Hub/StorageHub.h"
#include "PelorinMedia/Thumbnails/Thumbnailer.h"
#include "PelorinServer/Identity/ServerIdentity.h"
#include "PelorinServer/Routes/LibraryApplication.h"
#include "PelorinServer/Routes/PairingState.h"
#include "PelorinServer/Routes/SampleLibraryService.h"
#include "PelorinMedia/Generated/SampleMediaCache.h"
#include "PelorinCore/Sample/SampleLibrary.h"
#include "Platform/Files/FolderBookmarks.h"
#include "Platform/Files/FileWrites.h"
#include "Platform/Files/PosixFileSystem.h"
#include "PelorinCore/Foundation/Crypto.h"
#include "Platform/Foundation/IdentifierSource.h"
#include "Platform/Time/WallClock.h"

#include "Tools/CommandLine.h"

#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <ifaddrs.h>
#include <net/if.h>
#include <variant>
#include <mutex>
#include <iostream>
#include <optional>
#include <pthread.h>
#include <string>
#include <vector>

namespace pelorin {
namespace {

constexpr double kInviteLifetime = 600;

// This computer's IPv4 addresses other than loopback, home networks first;
// loopback when it has none.
std::vector<std::string> reachableAddresses() {
    std::vector<std::string> home, others;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) == 0) {
        for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
            if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET || (entry->ifa_flags & IFF_LOOPBACK) ||
                !(entry->ifa_flags & IFF_UP))
                continue;
            char text[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr, text, sizeof text);
            const std::string address = text;
            (address.starts_with("192.168.") || address.starts_with("10.") ? home : others).push_back(address);
        }
        ::freeifaddrs(list);
    }
    home.insert(home.end(), others.begin(), others.end());
    if (home.empty()) home.push_back("127.0.0.1");
    return home;
}

struct ServeOptions {
    std::optional<std::filesystem::path> hub;
    std::optional<std::filesystem::path> folder;
    std::filesystem::path identity;
    std::filesystem::path inviteFile;
    std::string host = "127.0.0.1";
    uint16_t port = 0;
    std::vector<std::string> inviteHosts;
    std::string name = "Pelorin Photos";
    std::string serverID = "pelorin-serve";
    bool sample = false;
    std::optional<std::filesystem::path> cache;
    std::optional<double> now;
};

constexpr const char* kUsage =
    "usage: pelorin_serve (--hub DIR | --folder ROOT) --identity DIR --invite-file FILE "
    "[--host ADDR] [--port N] [--invite-host H]... [--name NAME] [--server-id ID]\n"
    "       pelorin_serve --sample --identity DIR [--cache DIR] [--now SECONDS] [--host ADDR] [--port N]";

// Seconds since 1970 before the year 10000, as every date the server sends.
constexpr double kLatestDate = 253402300800.0;

std::variant<ServeOptions, std::string> parseOptions(std::vector<std::string> args) {
    ServeOptions o;
    const auto sampleFlag = std::find(args.begin(), args.end(), "--sample");
    if (sampleFlag != args.end()) {
        o.sample = true;
        args.erase(sampleFlag);
    }
    for (size_t i = 0; i < args.size(); i += 2) {
        const std::string& key = args[i];
        if (i + 1 == args.size()) return "The option " + key + " needs a value.";
        const std::string& value = args[i + 1];
        if (key == "--hub") o.hub = value;
        else if (key == "--folder") o.folder = value;
        else if (key == "--identity") o.identity = value;
        else if (key == "--invite-file") o.inviteFile = value;
        else if (key == "--host") o.host = value;
        else if (key == "--port") {
            const auto port = tools::wholeNumber(value, 0, 65535);
            if (!port) return "The port \"" + value + "\" is not a whole number from 0 to 65535.";
            o.port = static_cast<uint16_t>(*port);
        } else if (key == "--invite-host") o.inviteHosts.push_back(value);
        else if (key == "--name") o.name = value;
        else if (key == "--server-id") o.serverID = value;
        else if (key == "--cache" && o.sample) o.cache = value;
        else if (key == "--now" && o.sample) {
            o.now = tools::finiteNumber(value, kLatestDate);
            if (!o.now) return "The time \"" + value + "\" is not a number of seconds since 1970 before the year 10000.";
        } else return "The option " + key + " is not known" + (o.sample ? " with --sample." : ".");
    }
    in6_addr address{};
    const bool v4 = ::inet_pton(AF_INET, o.host.c_str(), &address) == 1;
    if (!v4 && ::inet_pton(AF_INET6, o.host.c_str(), &address) != 1)
        return "The address \"" + o.host + "\" is not an IP address.";
    const bool wildcard = v4 ? reinterpret_cast<const in_addr*>(&address)->s_addr == 0 : IN6_IS_ADDR_UNSPECIFIED(&address);
    if (o.identity.empty()) return std::string("The identity folder (--identity) is missing.");
    if (o.sample) {
        if (o.hub || o.folder) return std::string("--sample serves the demo library, without --hub or --folder.");
        return o;
    }
    if (o.hub.has_value() == o.folder.has_value()) return std::string("Give either --hub or --folder, one of them.");
    if (o.inviteFile.empty()) return std::string("The invite file (--invite-file) is missing.");
    // An invite must name an address a phone can reach: the wildcard
    // address names this computer's own addresses instead.
    if (o.inviteHosts.empty()) {
        if (wildcard) o.inviteHosts = reachableAddresses();
        else o.inviteHosts.push_back(o.host);
    }
    return o;
}

// Replaced in one step, so a reader never sees half a link. The link holds
// the invite's secret: the file is readable by its owner only.
void writeInvite(const ServeOptions& options, PairingState& pairing, const ServerIdentity& identity, uint16_t port,
                 const WallClock& clock, FileSystem& files, IdentifierSource& identifiers) {
    std::vector<std::string> hosts;
    for (const auto& host : options.inviteHosts)
        hosts.push_back(host.find(':') == std::string::npos ? host + ":" + std::to_string(port) : host);
    auto invite = std::make_shared<const PairingInvite>(PairingInvite::make(
        options.serverID, options.name, hosts, identity.pin(), kInviteLifetime, Date::now(clock)));
    pairing.set(invite);
    const std::filesystem::path file = std::filesystem::absolute(options.inviteFile);
    const FileDescriptor folder = files.openFolder(file.parent_path());
    const std::string text = invite->url() + "\n";
    replaceFileAtomically(files, identifiers, folder.get(), file.filename().string(), crypto::bytesOf(text), 0600);
}

// Serves until SIGTERM or SIGINT; SIGUSR1 is ignored (there is no invite).
int serveSample(const ServeOptions& options, const sigset_t& signals) {
    PosixFileSystem files;
    RandomIdentifierSource identifiers;
    SystemWallClock clock;
    const SampleLibrary library(options.now ? Date(*options.now) : Date::now(clock));
    std::mutex output;
    SampleMediaCache cache(files, identifiers, options.cache.value_or(options.identity / "sample-cache"),
                           [&output](const std::string& name) {
                               const std::lock_guard lock(output);
                               std::cout << "produced " << name << std::endl;
                           });
    const SampleLibraryService service(library, cache, files);
    const ServerIdentity identity = ServerIdentity::loadOrCreate(files, identifiers, options.identity,
                                                                 "Pelorin Photos sample library", Date::now(clock));
    HttpServerOptions http;
    http.host = options.host;
    http.port = options.port;
    HttpServer server(
        http, identity.makeTlsContext(), [&service](const HttpRequest& request) { return service.handle(request); },
        clock, [&service](const HttpRequest& request) { return service.keptResponse(request); });
    const uint16_t port = server.start();
    std::cout << "pin " << crypto::sha256Hex(std::span<const uint8_t>(identity.certificateDER)) << std::endl;
    std::cout << "listening " << port << std::endl;
    while (true) {
        int signal = 0;
        if (sigwait(&signals, &signal) != 0 || signal == SIGUSR1) continue;
        break;
    }
    server.stop();
    return 0;
}

int serve(const ServeOptions& options, const sigset_t& signals) {
    PosixFileSystem files;
    RandomIdentifierSource identifiers;
    SystemWallClock clock;
    FolderBookmarks folders;
    const ArchiveRoot::Access access{files, identifiers, folders};
    PairingState pairing;

    std::unique_ptr<StorageHub> hub;
    LibraryServer server{.layout = LibraryLayout(options.hub ? *options.hub : *options.folder)};
    if (options.hub) {
        hub = std::make_unique<StorageHub>(*options.hub, access);
        server.catalog = hub->catalogHandle();
        server.archiveSourceLibraryID = hub->sourceLibraryID();
        server.thumbnails = std::make_shared<ReplicaThumbnailer>(*hub);
    } else {
        server.catalog = std::make_shared<Catalog>(files, server.layout.catalogURL());
        server.thumbnails = std::make_shared<Thumbnailer>(server.layout, files, identifiers);
    }
    server.serverID = options.serverID;
    server.serverName = options.name;
    server.pairing = &pairing;
    server.onPaired = [](const std::string& name) { std::cout << "paired " << name << std::endl; };
    server.files = &files;
    server.identifiers = &identifiers;
    server.folders = &folders;
    server.clock = &clock;

    const ServerIdentity identity =
        ServerIdentity::loadOrCreate(files, identifiers, options.identity, "Pelorin Photos on " + options.name,
                                     Date::now(clock));
    HttpServerOptions http;
    http.host = options.host;
    http.port = options.port;
    LibraryApplication application(server, identity, http);
    const uint16_t port = application.start();
    writeInvite(options, pairing, identity, port, clock, files, identifiers);
    std::cout << "listening " << port << std::endl;

    while (true) {
        int signal = 0;
        if (sigwait(&signals, &signal) != 0) continue;
        if (signal == SIGUSR1) {
            writeInvite(options, pairing, identity, port, clock, files, identifiers);
            std::cout << "invite" << std::endl;
            continue;
        }
        break;
    }
    application.stop();
    return 0;
}

} // namespace
} // namespace pelorin

int main(int argc, char** argv) {
    // Blocked before any thread exists, so every thread leaves them to the
    // wait below; the server itself installs no handler.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    const std::vector<std::string> arguments(argv + 1, argv + argc);
    if (pelorin::tools::asksForHelp(arguments)) return pelorin::tools::printHelp(pelorin::kUsage);
    const auto parsed = pelorin::parseOptions(arguments);
    if (const auto* reason = std::get_if<std::string>(&parsed))
        return pelorin::tools::refuseCommandLine("pelorin_serve", *reason, pelorin::kUsage);
    const auto* options = &std::get<pelorin::ServeOptions>(parsed);
    try {
        return options->sample ? pelorin::serveSample(*options, signals) : pelorin::serve(*options, signals);
    } catch (const std::exception& e) {
        std::cerr << "pelorin_serve: " << e.what() << std::endl;
        return 1;
    }
}
