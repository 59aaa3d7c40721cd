// The advertisers: the recording one the host's tests use, and the Avahi one
// against a real avahi-daemon on a D-Bus bus of its own, inside a network
// and mount namespace this test makes (a veth pair as the only network), so
// nothing is announced on the machine's own interfaces. Where no namespace
// can be made (no unshare, no rights), that test is skipped with the reason.

#include "Platform/Discovery/ServiceAdvertiser.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <csignal>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace pelorin {
namespace {

namespace fs = std::filesystem;

// Set only for the inner run: its presence tells the two halves apart, and its value is the
// temporary folder they share.
constexpr const char* kInsideVariable = "PELORIN_AVAHI_NAMESPACE_DIR";

// Captures standard output; a command that wants its errors included must redirect them itself.
// `status` receives the raw wait status from pclose, which is 0 for a clean exit but is otherwise
// not the plain exit code.
std::string run(const std::string& command, int* status = nullptr) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return {};
    std::string out;
    char buffer[4096];
    while (const size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    const int rc = ::pclose(pipe);
    if (status) *status = rc;
    return out;
}

TEST(RecordingServiceAdvertiserTest, ListsWhatIsLiveAndRemembersEverything) {
    RecordingServiceAdvertiser advertiser;
    const AdvertisedService a{"_pelorinphotos._tcp", "A", 1, {{"id", "x"}}};
    const AdvertisedService b{"_pelorinphotos._tcp", "B", 2, {}};
    auto first = advertiser.publish(a);
    auto second = advertiser.publish(b);
    EXPECT_EQ(advertiser.published(), (std::vector<AdvertisedService>{a, b}));
    // Dropping the handle is what withdraws a service: A leaves the live list while the history
    // keeps both.
    first.reset();
    EXPECT_EQ(advertiser.published(), std::vector<AdvertisedService>{b});
    EXPECT_EQ(advertiser.history(), (std::vector<AdvertisedService>{a, b}));
}

TEST(AvahiServiceAdvertiserTest, WithoutADaemonPublishingLogsAndHoldsNothing) {
    // A bus address where nothing listens: no daemon can be reached.
    test::TempDir dir;
    const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    // Copied because the setenv below may invalidate the pointer getenv returned. `old` serves
    // afterwards just to tell whether the variable was set.
    const std::string saved = old ? old : "";
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (dir.path() / "none").string()).c_str(), 1);
    std::mutex mutex;
    std::vector<std::string> lines;
    {
        // The inner scope destroys the advertisement and then the advertiser before the address is
        // restored and the log is read. The callback holds references to `lines` and `mutex`, so
        // both must outlive the advertiser.
        auto advertiser = makeAvahiServiceAdvertiser([&](const std::string& line) {
            std::lock_guard lock(mutex);
            lines.push_back(line);
        });
        auto advertisement = advertiser->publish({"_pelorinphotos._tcp", "Nobody", 4000, {{"v", "1"}}});
        // Failure to reach a daemon shows in the log, not as a null handle or an exception.
        EXPECT_NE(advertisement, nullptr);
    }
    // Tells an unset variable from an empty one, so later tests find the environment as it was.
    if (old)
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", saved.c_str(), 1);
    else
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    std::lock_guard lock(mutex);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.front().starts_with("Pelorin server not advertised")) << lines.front();
}

// Runs this test binary again inside new network and mount namespaces, where
// the test below does the work.
TEST(AvahiServiceAdvertiserTest, ADaemonInAPrivateNamespaceShowsTheServiceAndRenamesAClash) {
    // Keeps the inner process from starting yet another one if this test is ever selected there.
    if (std::getenv(kInsideVariable)) GTEST_SKIP() << "the outer half runs outside the namespace";
    int status = 0;
    for (const char* tool : {"unshare", "ip", "dbus-daemon", "avahi-daemon", "avahi-browse", "avahi-publish"}) {
        run(std::string("command -v ") + tool + " >/dev/null 2>&1", &status);
        if (status != 0) GTEST_SKIP() << tool << " is not installed";
    }
    // Tries the namespaces with a harmless command first, so missing rights become a skip rather
    // than a failure of the real run.
    run("unshare -n -m true 2>&1", &status);
    if (status != 0) GTEST_SKIP() << "no network namespace can be made here (unshare -n -m refused)";
    test::TempDir dir;
    // The binary is named through this process's own id because /proc/self/exe would resolve to
    // whichever program opens it, here unshare. The leading assignment puts the folder in the
    // child's environment, and the filter selects just the inner test.
    const std::string command = std::string(kInsideVariable) + "='" + dir.path().string() +
                                "' unshare -n -m /proc/" + std::to_string(::getpid()) +
                                "/exe --gtest_filter=AvahiNamespaceInside.* 2>&1";
    const std::string output = run(command, &status);
    // A skipped test still exits with 0, so the skip has to be read from the output. Both texts
    // are required: a skip for another reason falls through to the checks below.
    if (output.find("SKIPPED") != std::string::npos && output.find("namespace setup failed") != std::string::npos)
        GTEST_SKIP() << "the namespace could not be set up:\n" << output;
    EXPECT_EQ(status, 0) << output;
    // The exit status alone would also be 0 if the filter matched nothing or the inner test was
    // skipped; those runs report 0 tests passed.
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

/// Waits up to 15 s for `avahi-browse` to list a line holding `wanted`.
bool browseFinds(const std::string& wanted) {
    // Twenty rounds with 500 ms pauses give 10 s of sleep, and the browse commands' own running
    // time comes on top.
    for (int i = 0; i < 20; ++i) {
        // `-t` makes avahi-browse exit after its listing, so `run` returns; `-r` resolves the
        // services, which brings in port and TXT data; `-p` gives the semicolon-separated form
        // that the searched texts rely on.
        if (run("avahi-browse -rpt _pelorinphotos._tcp 2>/dev/null").find(wanted) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return false;
}

// Starts a private bus and daemon, then publishes, provokes a name clash and withdraws. The bus
// must be up before the daemon, and the bus address must be set before the advertiser is made.
TEST(AvahiNamespaceInside, PublishBrowseClashAndWithdraw) {
    const char* folder = std::getenv(kInsideVariable);
    if (!folder) GTEST_SKIP() << "runs only inside the namespace the test above makes";
    const fs::path dir(folder);
    // The stream is a temporary that closes at the end of the statement, so the configuration is
    // complete on disk before dbus-daemon reads it.
    std::ofstream(dir / "bus.conf") << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>system</type><listen>unix:path=)" << (dir / "bus").string() << R"(</listen><auth>EXTERNAL</auth>
<policy context="default"><allow user="*"/><allow own="*"/><allow send_destination="*"/><allow receive_sender="*"/></policy>
</busconfig>)";
    // Limits the daemon to pel0, one end of the veth pair created below, and to IPv4, the address
    // family that interface is given.
    std::ofstream(dir / "avahi.conf") << "[server]\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=pel0\nenable-dbus=yes\n"
                                         "[publish]\npublish-hinfo=no\npublish-workstation=no\n";
    // `set -e` ends the setup at the first failing step, which leaves a non-zero status to skip
    // on. The tmpfs gives this daemon its own runtime folder, apart from that of a daemon on the
    // host. dbus-daemon forks and writes its id to bus.pid, which the cleanup at the end needs.
    const std::string setup =
        "set -e; ip link add pel0 type veth peer name pel1; ip link set pel0 up; ip link set pel1 up; "
        "ip addr add 10.77.0.1/24 dev pel0; mkdir -p /run/avahi-daemon; mount -t tmpfs tmpfs /run/avahi-daemon; "
        "dbus-daemon --config-file='" + (dir / "bus.conf").string() + "' --fork --print-pid > '" +
        (dir / "bus.pid").string() + "'; DBUS_SYSTEM_BUS_ADDRESS='unix:path=" + (dir / "bus").string() +
        "' avahi-daemon -f '" + (dir / "avahi.conf").string() + "' --no-drop-root --no-chroot --no-rlimits -D";
    int status = 0;
    // The script travels inside double quotes, so the paths within it use single ones.
    const std::string setupOutput = run("sh -c \"" + setup + "\" 2>&1", &status);
    // The outer test searches the output for "namespace setup failed"; changing the wording here
    // would turn its skip into a failure.
    if (status != 0) GTEST_SKIP() << "namespace setup failed: " << setupOutput;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (dir / "bus").string()).c_str(), 1);
    // The daemon announces itself before it takes publications.
    std::this_thread::sleep_for(std::chrono::seconds(1));

    // Declared outside the scope below because the advertiser's callback writes to them until the
    // advertiser is gone.
    std::vector<std::string> lines;
    std::mutex mutex;
    {
        auto advertiser = makeAvahiServiceAdvertiser([&](const std::string& line) {
            std::lock_guard lock(mutex);
            lines.push_back(line);
        });
        auto ours = advertiser->publish({"_pelorinphotos._tcp", "Pelorin Test", 4567, {{"id", "abc"}, {"v", "1"}}});
        // avahi-browse writes a space in a name as "\032", the decimal code of the character.
        EXPECT_TRUE(browseFinds(R"(;Pelorin\032Test;_pelorinphotos._tcp;local;)"));
        EXPECT_TRUE(browseFinds(";4567;"));
        // One listing must hold name, port and both TXT entries, and it is printed if any of them
        // is missing.
        const std::string found = run("avahi-browse -rpt _pelorinphotos._tcp 2>/dev/null");
        EXPECT_NE(found.find(R"(;Pelorin\032Test;_pelorinphotos._tcp;local;)"), std::string::npos) << found;
        EXPECT_NE(found.find(";4567;"), std::string::npos) << found;
        EXPECT_NE(found.find(R"("id=abc")"), std::string::npos) << found;
        EXPECT_NE(found.find(R"("v=1")"), std::string::npos) << found;

        // Another program holds "Taken Name": ours is published under the
        // daemon's alternative name instead.
        const pid_t other = ::fork();
        // The child does nothing but redirect and exec. If exec fails, _exit ends it without
        // running the exit handlers it inherited from the test process.
        if (other == 0) {
            ::freopen("/dev/null", "w", stdout);
            ::freopen("/dev/null", "w", stderr);
            ::execlp("avahi-publish", "avahi-publish", "-s", "Taken Name", "_pelorinphotos._tcp", "1111", nullptr);
            ::_exit(127);
        }
        // Waits until the other program's name is visible; published earlier, ours could win the
        // name and no clash would arise.
        EXPECT_TRUE(browseFinds(R"(;Taken\032Name;_pelorinphotos._tcp;local;)"));
        // The expected name is "Taken Name #2": "\032" is a space, "\035" the "#", and the final 2
        // stands for itself.
        auto clash = advertiser->publish({"_pelorinphotos._tcp", "Taken Name", 2222, {{"id", "def"}, {"v", "1"}}});
        // avahi-browse writes "#" as "\035".
        EXPECT_TRUE(browseFinds(R"(;Taken\032Name\032\0352;_pelorinphotos._tcp;local;)"))
            << run("avahi-browse -rpt _pelorinphotos._tcp");
        EXPECT_TRUE(browseFinds(";2222;")) << run("avahi-browse -rpt _pelorinphotos._tcp");

        // Withdrawn when dropped.
        ours.reset();
        bool gone = false;
        // The name may linger in listings after the handle is dropped, so up to 30 listings are
        // tried with 500 ms pauses, ending at the first one without it.
        for (int i = 0; i < 30 && !gone; ++i) {
            gone = run("avahi-browse -rpt _pelorinphotos._tcp 2>/dev/null").find("Pelorin\\032Test") ==
                   std::string::npos;
            if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        EXPECT_TRUE(gone);
        clash.reset();
        ::kill(other, SIGTERM);
        ::waitpid(other, nullptr, 0);
    }
    // Finds the daemon through its pid file in /run/avahi-daemon, which here is the private tmpfs.
    run("avahi-daemon -k 2>&1");
    std::ifstream pidFile(dir / "bus.pid");
    int busPid = 0;
    // The check for a positive id matters: kill with 0 would signal this test's own process group.
    if (pidFile >> busPid && busPid > 0) ::kill(busPid, SIGTERM);
}

} // namespace
} // namespace pelorin
