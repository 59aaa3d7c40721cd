// The invite pelorin_serve writes is what a phone scans to find the server:
// every address in it must be one the phone can reach.

#include "DriverProcess.h"
#include "TestSupport.h"

#include "PelorinCore/Pairing/PairingInvite.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace pelorin {
namespace {

// True when a TCP connection to the IPv4 address and port is accepted.
bool answers(const std::string& address, uint16_t port) {
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &peer.sin_addr) != 1) return false;
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0) return false;
    // An address that is not this computer's must not hang the test.
    const timeval limit{5, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    const bool connected = ::connect(socket, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0;
    ::close(socket);
    return connected;
}

// Served on the wildcard address, the server listens everywhere, but a phone
// given "0.0.0.0" or "::" would look for it on itself.
TEST(ServeInvite, AnInviteForTheWildcardAddressNamesAnAddressOfThisComputerThatAnswers) {
    for (const std::string wildcard : {"0.0.0.0", "::"}) {
        SCOPED_TRACE(wildcard);
        test::TempDir home;
        const fs::path library = home.path() / "library";
        fs::create_directories(library / ".pelorin");
        const fs::path inviteFile = home.path() / "invite.txt";
        const fs::path errors = home.path() / "stderr.txt";
        DriverProcess serve({"--folder", library.string(), "--identity", (home.path() / "identity").string(),
                             "--invite-file", inviteFile.string(), "--host", wildcard, "--port", "0"},
                            errors, PELORIN_SERVE);
        const std::optional<std::string> listening = serve.nextLine();
        ASSERT_TRUE(listening && listening->starts_with("listening ")) << test::readFile(errors);
        const auto port = static_cast<uint16_t>(std::stoi(listening->substr(std::string("listening ").size())));

        std::string link = test::readFile(inviteFile);
        if (!link.empty() && link.back() == '\n') link.pop_back();
        const std::vector<std::string> hosts = PairingInvite::parse(link).hosts;
        ASSERT_FALSE(hosts.empty()) << link;
        for (const std::string& host : hosts) {
            SCOPED_TRACE(host);
            const size_t colon = host.rfind(':');
            ASSERT_NE(colon, std::string::npos);
            const std::string address = host.substr(0, colon);
            EXPECT_EQ(host.substr(colon + 1), std::to_string(port));
            in_addr parsed{};
            ASSERT_EQ(::inet_pton(AF_INET, address.c_str(), &parsed), 1) << "not an IPv4 address";
            EXPECT_NE(parsed.s_addr, htonl(INADDR_ANY)) << "the wildcard address reaches no other device";
            EXPECT_TRUE(answers(address, port)) << "nothing answers at " << host;
        }

        serve.signal(SIGTERM);
        EXPECT_EQ(serve.finish(), 0) << test::readFile(errors);
    }
}

} // namespace
} // namespace pelorin
