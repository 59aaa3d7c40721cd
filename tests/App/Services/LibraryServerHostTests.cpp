// The phone server host with real servers on 127.0.0.1 and a recording
// advertiser: when it counts as running, what it advertises and withdraws,
// how one server follows another on the same port, and what its invites
// offer (addresses from an injected interface list, the Tailscale name from
// fake tools).

#include "App/Services/LibraryServerHost.h"
#include "LoopbackSupport.h"
#include "MediaFixtures.h"
#include "PelorinServer/Identity/ServerIdentity.h"
#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCore/Pairing/PairingInvite.h"
#include "Platform/Files/FolderBookmarks.h"
#include "Platform/Time/WallClock.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace pelorin {
namespace {

/// Waits up to 20 s for `condition`.
bool eventually(const std::function<bool()>& condition) {
    // The steady clock keeps the limit right even when the system's time of day is changed during
    // the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last look, for a condition that came true during the final sleep.
    return condition();
}

/// A listening socket on an ephemeral port of 127.0.0.1, held by the test.
struct TakenPort {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int port = 0;
    // The address keeps port 0, so the kernel picks a free port at bind; getsockname then reads
    // back which one. The socket already exists here, because member initialisers run before the
    // constructor's body.
    TakenPort() {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        ::listen(fd, 4);
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        // The kernel reports the port in network byte order, while the host takes a plain number.
        port = ntohs(address.sin_port);
    }
    ~TakenPort() { ::close(fd); }
};

class LibraryServerHostTest : public ::testing::Test {
protected:
    test::TempDir dir;
    FolderBookmarks folders;
    ScriptedWallClock clock;
    RecordingServiceAdvertiser advertiser;
    // The host gets a function that reads this list when called, not a copy, so a test can replace
    // the list after the host was made.
    std::vector<NetworkInterface> interfaces = {
        {.name = "eth0", .up = true, .ipv4 = true, .address = "192.168.1.5"}};
    std::vector<std::string> logLines;
    // Log lines may come from the server's thread while a test reads them, so both sides take this
    // lock; `changes` is atomic for the same reason.
    std::mutex logMutex;
    std::atomic<int> changes{0};
    // Declared last on purpose: it is built after the members its callbacks use and destroyed
    // before them, so a late log line or state change never touches a member that is already gone.
    std::unique_ptr<LibraryServerHost> host = makeHost(dir.path() / "Transport");

    // Makes a host that binds to loopback and reports into the fixture's log, counter and
    // advertiser. Tests that need another identity folder or Tailscale tools assign the result to
    // `host`, which ends the previous one.
    std::unique_ptr<LibraryServerHost> makeHost(const fs::path& identity,
                                                std::vector<fs::path> tailscaleTools = {}) {
        auto made = std::make_unique<LibraryServerHost>(
            identity, LibraryServerHost::Environment{
                          .files = test::systemFiles(),
                          .identifiers = test::systemIdentifiers(),
                          .folders = folders,
                          .clock = clock,
                          .advertiser = advertiser,
                          .computerName = "studio",
                          .folderThumbnails = {},
                          .interfaces = [this] { return interfaces; },
                          .tailscaleTools = std::move(tailscaleTools),
                          .bindHost = "127.0.0.1",
                          .port = 0,
                          .log =
                              [this](const std::string& line) {
                                  std::lock_guard lock(logMutex);
                                  logLines.push_back(line);
                              },
                      });
        made->setStateChangeHandler([this] { ++changes; });
        return made;
    }

    // Takes the pairing from the current `host`, so it has to be called after a test has replaced
    // the host, not before.
    LibraryServer library() {
        return LibraryServer{.layout = LibraryLayout(dir.path()),
                             .catalog = std::make_shared<Catalog>(),
                             .serverID = "SERVER-1",
                             .serverName = "studio",
                             .pairing = &host->pairing(),
                             .files = &test::systemFiles(),
                             .identifiers = &test::systemIdentifiers(),
                             .folders = &folders,
                             .clock = &clock};
    }

    // Port 0 leaves the choice to the system, and host->port() tells it afterwards; another number
    // asks for exactly that port.
    void start(int port, bool advertise = true) { host->start(library(), "studio", "SERVER-1", advertise, port); }

    // Compares only the start of a line, since what follows, such as the reason for a failure, can
    // differ between systems.
    bool logged(const std::string& prefix) {
        std::lock_guard lock(logMutex);
        return std::any_of(logLines.begin(), logLines.end(), [&](const auto& l) { return l.starts_with(prefix); });
    }
};

TEST_F(LibraryServerHostTest, RunningAndAdvertisedOnlyOnceThePortIsBound) {
    start(0);
    ASSERT_TRUE(eventually([&] { return host->isRunning(); })) << host->lastError().value_or("");
    // The change is told after the state is set, from the server's thread.
    EXPECT_TRUE(eventually([&] { return changes.load() >= 1; })) << "the change is told";
    const int port = host->port();
    ASSERT_GT(port, 0);
    EXPECT_TRUE(test::acceptsOnLoopback(port));
    // The advertised port must be the one really bound, not the 0 that was asked for, or phones
    // would be sent nowhere.
    const AdvertisedService expected{"_pelorinphotos._tcp", "studio", port, {{"id", "SERVER-1"}, {"v", "1"}}};
    EXPECT_EQ(advertiser.published(), std::vector<AdvertisedService>{expected});
    EXPECT_EQ(host->lastError(), std::nullopt);

    // Stopping closes the port and withdraws the service; the invite stays.
    const auto invite = host->newInvite("SERVER-1", "studio");
    ASSERT_NE(invite, nullptr);
    host->stop();
    EXPECT_FALSE(host->isRunning());
    EXPECT_TRUE(advertiser.published().empty());
    // stop() clears the running state and withdraws the service before it returns, but the port
    // may close a little later on the server's thread, hence the wait.
    EXPECT_TRUE(eventually([&] { return !test::acceptsOnLoopback(port); }));
    // Compares the pointers: the very same invite is still open, not an equal new one.
    EXPECT_EQ(host->pairing().current(), invite);
    EXPECT_TRUE(eventually([&] { return logged("Pelorin server finished"); }));
}

TEST_F(LibraryServerHostTest, ANewServerBindsTheSamePortOnlyAfterTheOldOneEnded) {
    start(0);
    ASSERT_TRUE(eventually([&] { return host->isRunning(); }));
    const int port = host->port();
    // The second start on the same port replaces the first: were the first
    // still listening, the bind would fail.
    start(port);
    ASSERT_TRUE(eventually([&] { return host->isRunning(); })) << host->lastError().value_or("");
    EXPECT_EQ(host->port(), port);
    EXPECT_EQ(host->lastError(), std::nullopt);
    EXPECT_EQ(advertiser.published().size(), 1u) << "the first service was withdrawn";
    // The history also keeps withdrawn services, so two were published in all while one is left.
    EXPECT_EQ(advertiser.history().size(), 2u);

    // Stop, then start again on the same port.
    host->stop();
    start(port, false);
    ASSERT_TRUE(eventually([&] { return host->isRunning(); })) << host->lastError().value_or("");
    EXPECT_TRUE(test::acceptsOnLoopback(port));
    EXPECT_TRUE(advertiser.published().empty()) << "not advertised when asked not to";
}

TEST_F(LibraryServerHostTest, APortTakenByAnotherProgramStopsTheServerAndAdvertisesNothing) {
    // Listens until the test ends, so the port stays taken for as long as the host tries to bind
    // it.
    TakenPort taken;
    start(taken.port);
    // Waits for the error and not for isRunning() to be false, which already holds before the
    // server has tried anything.
    ASSERT_TRUE(eventually([&] { return host->lastError().has_value(); }));
    EXPECT_FALSE(host->isRunning());
    EXPECT_TRUE(host->lastError()->starts_with(ServerHost::kStoppedFailure)) << *host->lastError();
    EXPECT_TRUE(advertiser.published().empty());
    EXPECT_TRUE(logged("Pelorin server stopped: "));
    EXPECT_TRUE(eventually([&] { return changes.load() >= 1; }));
}

TEST_F(LibraryServerHostTest, AnIdentityFolderThatCannotBeMadeGivesItsSentenceAndNoInvite) {
    // A folder can't be created below a regular file, whatever the user's rights, so this fails
    // even when the tests run as root.
    test::writeBytes(dir.path() / "blocked", "a file where the folder should be");
    host = makeHost(dir.path() / "blocked" / "Transport");
    start(0);
    // Checked without waiting: a failed identity is known before start() returns, as no server
    // thread gets going.
    EXPECT_FALSE(host->isRunning());
    ASSERT_TRUE(host->lastError());
    EXPECT_TRUE(host->lastError()->starts_with(ServerHost::kIdentityFailure)) << *host->lastError();
    EXPECT_EQ(host->newInvite("SERVER-1", "studio"), nullptr);
    EXPECT_EQ(host->pairing().current(), nullptr);
    // The history is checked, not just the current list, so a service published briefly and
    // withdrawn would be noticed too.
    EXPECT_TRUE(advertiser.history().empty());
}

TEST_F(LibraryServerHostTest, InvitesListTheAddressesAtThePortAndOnlyTheNewestStaysOpen) {
    interfaces = {{.name = "en1", .up = true, .ipv4 = true, .address = "172.16.0.3"},
                  {.name = "en0", .up = true, .ipv4 = true, .address = "192.168.1.5"}};
    start(0);
    ASSERT_TRUE(eventually([&] { return host->isRunning(); }));
    const std::string port = std::to_string(host->port());
    const auto first = host->newInvite("SERVER-1", "studio");
    const auto second = host->newInvite("SERVER-1", "studio");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->hosts, (std::vector<std::string>{"192.168.1.5:" + port, "172.16.0.3:" + port}));
    EXPECT_EQ(second->serverID, "SERVER-1");
    // The invite carries the pin of this host's own identity, which ties the phone's connection to
    // this server.
    EXPECT_EQ(second->tls, host->identity()->pin());
    // The second invite replaces the first as the current one, so the first is no longer open.
    EXPECT_EQ(host->pairing().current(), second);
    EXPECT_NE(first, second);
}

TEST_F(LibraryServerHostTest, TheTailscaleNameIsTheLastHostOnlyWhenTheToolAnswersUsably) {
    struct Case {
        const char* what;
        const char* script;
        std::optional<std::string> lastHost;
    };
    const Case cases[] = {
        {"trailing dot", R"(echo '{"Self":{"DNSName":"studio.tail1234.ts.net."}}')", "studio.tail1234.ts.net"},
        {"no Self", R"(echo '{"Peer":{"DNSName":"other.ts.net."}}')", std::nullopt},
        {"empty name", R"(echo '{"Self":{"DNSName":""}}')", std::nullopt},
        {"not JSON", "echo 'Tailscale is stopped.'", std::nullopt},
        {"hangs", "sleep 60", std::nullopt},
    };
    for (const Case& c : cases) {
        // Each round writes its script over the same path and then makes a new host that asks it.
        const fs::path tool = dir.path() / "tailscale";
        test::writeBytes(tool, std::string("#!/bin/sh\n") + c.script + "\n");
        fs::permissions(tool, fs::perms::owner_all);
        // The missing path comes first, so each case also shows that a tool that isn't there is
        // passed over.
        host = makeHost(dir.path() / "Transport", {dir.path() / "missing", tool});
        // No server is started here: an invite needs the identity but not a bound port. The
        // expected hosts below use whatever port() returns for the same reason.
        const auto invite = host->newInvite("SERVER-1", "studio");
        ASSERT_NE(invite, nullptr) << c.what;
        const std::string port = ":" + std::to_string(host->port());
        std::vector<std::string> expected = {"192.168.1.5" + port};
        // The name follows the local addresses and carries the same port; in the other cases the
        // invite is still made, just without it.
        if (c.lastHost) expected.push_back(*c.lastHost + port);
        EXPECT_EQ(invite->hosts, expected) << c.what;
    }
}

TEST(LibraryServerHostAddresses, PreferredHomeAddressesFirstAndNeverLoopbackDownIPv6OrBridges) {
    const auto v4 = [](std::string name, std::string address, bool up = true, bool loopback = false) {
        return NetworkInterface{.name = std::move(name), .up = up, .loopback = loopback, .ipv4 = true,
                                .address = std::move(address)};
    };
    // Four of the eleven entries remain. Loopback, the one that is down, the IPv6 one and the four
    // bridge or container names drop out; virbr0 goes although its address is in the same 192.168
    // range as en0, so the name decides. The rest come out as 192.168, 10, 172.16 and then
    // 100.101, unlike their order here.
    const std::vector<NetworkInterface> list = {
        v4("lo", "127.0.0.1", true, true),
        v4("en1", "172.16.0.3"),
        v4("docker0", "172.17.0.1"),
        v4("en0", "192.168.1.5"),
        v4("br-1a2b3c", "172.18.0.1"),
        v4("virbr0", "192.168.122.1"),
        v4("veth9f8e", "10.200.0.1"),
        v4("en3", "192.168.9.9", false),
        NetworkInterface{.name = "en0", .up = true, .ipv4 = false, .address = "fe80::1"},
        v4("en2", "10.0.0.2"),
        v4("tailscale0", "100.101.1.2"),
    };
    EXPECT_EQ(LibraryServerHost::localAddresses(list),
              (std::vector<std::string>{"192.168.1.5", "10.0.0.2", "172.16.0.3", "100.101.1.2"}));
    EXPECT_TRUE(LibraryServerHost::localAddresses({}).empty());
}

class TailscaleTest : public ::testing::Test {
protected:
    test::TempDir dir;

    // Writes a shell script as the tool. With `executable` false the file can be read but not run,
    // for the case where it has to be skipped.
    fs::path tool(const std::string& name, const std::string& script, bool executable = true) {
        const fs::path file = dir.path() / name;
        test::writeBytes(file, "#!/bin/sh\n" + script + "\n");
        fs::permissions(file, executable ? fs::perms::owner_all : fs::perms::owner_read);
        return file;
    }
};

TEST_F(TailscaleTest, OnlyAUsableSelfNameCounts) {
    // One trailing dot is taken off, so the name "." becomes empty and counts as none. A number, a
    // text or an array where an object or a name belongs gives no name and must not throw.
    const std::vector<std::pair<std::string, std::optional<std::string>>> answers = {
        {R"({"Self":{"DNSName":"studio.tail1234.ts.net."}})", "studio.tail1234.ts.net"},
        {R"({"Self":{"DNSName":"studio.tail1234.ts.net"}})", "studio.tail1234.ts.net"},
        {R"({"Peer":{}})", std::nullopt},
        {R"({"Self":{"DNSName":""}})", std::nullopt},
        {R"({"Self":{"DNSName":"."}})", std::nullopt},
        {R"({"Self":{"DNSName":7}})", std::nullopt},
        {R"({"Self":"studio"})", std::nullopt},
        {R"(["Self"])", std::nullopt},
        {"not json at all", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [answer, name] : answers) EXPECT_EQ(LibraryServerHost::tailscaleName(answer), name) << answer;
}

TEST_F(TailscaleTest, TheFirstExecutableToolIsAskedWithABoundedRunAndAMinimalEnvironment) {
    const fs::path missing = dir.path() / "missing";
    // Would answer with a name of its own, so running it by mistake would show in the result.
    const fs::path notExecutable = tool("plain", R"(echo '{"Self":{"DNSName":"wrong."}}')", false);
    // Answers only to `status --json` and builds the variable's value into the name, so a variable
    // passed on from this process would give studio-leaked.
    const fs::path good = tool("tailscale",
                               R"([ "$1 $2" = "status --json" ] || exit 1
echo "{\"Self\":{\"DNSName\":\"studio-${PELORIN_SECRET:-clean}.ts.net.\"}}")");
    ::setenv("PELORIN_SECRET", "leaked", 1);
    // The one name proves three things: both unusable paths were skipped, the arguments were
    // right, and the variable set above didn't reach the tool.
    EXPECT_EQ(LibraryServerHost::askTailscale({missing, notExecutable, good}), "studio-clean.ts.net");
    ::unsetenv("PELORIN_SECRET");
    EXPECT_EQ(LibraryServerHost::askTailscale({missing}), std::nullopt);

    // A tool that hangs is killed after its two seconds; one that floods its
    // output is cut at the cap; neither adds a host.
    const fs::path hangs = tool("hangs", "sleep 60");
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(LibraryServerHost::askTailscale({hangs}), std::nullopt);
    // Far above the two seconds, for slow machines, yet far below the script's 60, so a tool that
    // was waited for to its end would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(15));
    // Both answers are valid JSON naming a host: only the cap can refuse the
    // 5 MB one, while the 900 KB one, within the 1 MiB cap, is read whole.
    const auto padded = [&](const std::string& name, int padBytes) {
        // The zero bytes are turned into letters because a JSON text may not hold raw null bytes;
        // the padding must not be the reason for a refusal. An answer cut at the cap loses its
        // closing quote and brace and no longer parses.
        return tool(name, "printf '{\"Self\":{\"DNSName\":\"x.ts.net.\"},\"Pad\":\"'; head -c " +
                              std::to_string(padBytes) + " /dev/zero | tr '\\0' a; printf '\"}'");
    };
    EXPECT_EQ(LibraryServerHost::askTailscale({padded("large", 900'000)}), "x.ts.net");
    EXPECT_EQ(LibraryServerHost::askTailscale({padded("floods", 5'000'000)}), std::nullopt);
}

TEST_F(TailscaleTest, BoundedRunsReportWhatTheyRead) {
    // The cap of 4 bytes keeps "abcd" of "abcdef". Neither the cut nor the exit code 3 makes the
    // run count as failed or timed out.
    const auto run = runBounded("/bin/sh", {"-c", "printf 'abcdef'; exit 3"}, std::chrono::seconds(5), 4);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->output, "abcd");
    EXPECT_FALSE(run->timedOut);
    // Output closed, but the program lingers: still killed at the deadline.
    const auto lingering =
        runBounded("/bin/sh", {"-c", "exec >/dev/null; sleep 60"}, std::chrono::milliseconds(300), 10);
    ASSERT_TRUE(lingering);
    EXPECT_TRUE(lingering->timedOut);
    // A program that can't be started gives no result at all, unlike a timeout, which gives one
    // with `timedOut` set.
    EXPECT_FALSE(runBounded(dir.path() / "nothing", {}, std::chrono::seconds(1), 10));
}

} // namespace
} // namespace pelorin
