#pragma once
// The computer's network interfaces as the phone server's pairing invites
// need them, and a bounded run of a helper program (the Tailscale tool).
// Stateless; any thread.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pelorin {

struct NetworkInterface {
    std::string name;
    bool up = false;
    bool loopback = false;
    bool ipv4 = false;
    /// The numeric address text.
    std::string address;
    friend bool operator==(const NetworkInterface&, const NetworkInterface&) = default;
};

/// Every address entry of the system's interface list (getifaddrs), in its
/// order; empty when the list cannot be read.
std::vector<NetworkInterface> systemNetworkInterfaces();

struct BoundedRun {
    /// The standard output, at most the cap.
    std::string output;
    /// The program ran past its time and was killed.
    bool timedOut = false;
};

/// Runs `program` with `arguments`, standard input and error on /dev/null,
/// with an environment of PATH=/usr/bin:/bin alone; reads at most
/// `outputCap` bytes of its standard output (the rest is drained and
/// dropped), and kills it (SIGKILL) once `timeout` has passed. Nothing when
/// the program cannot be started.
std::optional<BoundedRun> runBounded(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                                     std::chrono::milliseconds timeout, std::size_t outputCap);

} // namespace pelorin
