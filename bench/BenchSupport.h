#pragma once
// Helpers the benchmarks share. Only the benchmark executable includes this.

#include "PelorinMedia/Generated/GeneratedHeic.h"
#include "PelorinMedia/Generated/GeneratedPhoto.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace pelorin::bench {

/// Stores the `count` records `make(0)`, `make(1)`, … in `catalog`, 5,000
/// to a write.
template <class Catalog, class Make>
void storeInBatches(Catalog& catalog, int count, Make make) {
    std::vector<decltype(make(0))> batch;
    for (int i = 0; i < count; ++i) {
        batch.push_back(make(i));
        if (batch.size() == 5000) {
            catalog.upsert(batch);
            batch.clear();
        }
    }
    catalog.upsert(batch);
}

/// The wall-clock seconds `work()` takes.
template <class Work>
double secondsOf(Work&& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

/// The peak resident memory, in KiB, that Linux gives for process `pid`
/// ("VmHWM"); 0 once it has ended, or when it cannot be read.
inline long peakResidentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return 0;
}

/// Runs the program `args[0]` (a path, or a name looked up on PATH) with its
/// standard output thrown away; gives its exit status, -1 when it did not exit.
/// `usage`, when given, receives what the program used; its peak memory is
/// the program's own. The kernel's figure for a child counts the memory of
/// this process too, which the child held between the fork and the start of
/// the program: after a benchmark that made its fixtures here, a program of
/// 120 MiB read as 820. So the program's own high-water mark is read while it
/// runs, every 10 ms from the moment it has started (a rise in its last
/// 10 ms can go unseen).
inline int runQuietly(const std::vector<std::string>& args, struct rusage* usage = nullptr) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Closed in the child by the start of the program: the read below ends then.
    int started[2];
    if (::pipe2(started, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    const pid_t child = ::fork();
    if (child == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(started[1]);
    if (child < 0) {
        // Without a child, waiting below would reap any other child instead.
        ::close(started[0]);
        throw std::runtime_error("fork failed");
    }
    char ignored;
    while (::read(started[0], &ignored, 1) < 0 && errno == EINTR) {
    }
    ::close(started[0]);
    int status = 0;
    long peakKiB = 0;
    while (true) {
        const pid_t ended = ::wait4(child, &status, WNOHANG, usage);
        if (ended == child) break;
        if (ended < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        peakKiB = std::max(peakKiB, peakResidentKiB(child));
        ::usleep(10'000);
    }
    if (usage && peakKiB > 0) usage->ru_maxrss = peakKiB;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/// A new, empty folder "<prefix>-XXXXXX" under the temporary folder, links
/// resolved; the caller removes it.
inline std::filesystem::path freshFolder(const std::string& prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    return std::filesystem::canonical(pattern);
}

/// A `freshFolder` that is removed when the process ends.
inline std::filesystem::path scratchFolder(const std::string& prefix) {
    // Made before the handler is registered, so it outlives the handler.
    static std::vector<std::filesystem::path> folders;
    static const bool removedAtExit = (std::atexit([] {
                                           for (const std::filesystem::path& folder : folders) {
                                               std::error_code ec;
                                               std::filesystem::remove_all(folder, ec);
                                           }
                                       }),
                                       true);
    (void)removedAtExit;
    folders.push_back(freshFolder(prefix));
    return folders.back();
}

/// The generated scene as packed RGB with a phone sensor's grain, so the
/// files weigh what a phone's do (a clean drawing compresses to a tenth of
/// that).
inline std::vector<uint8_t> grainyPhoto(int64_t seed, int64_t width, int64_t height) {
    const auto image = GeneratedPhoto::makeImage(seed, width, height, 0, GeneratedCaption{"Lisbon", ""});
    if (!image) throw std::runtime_error("no picture");
    std::vector<uint8_t> rgb(static_cast<size_t>(width * height * 3));
    uint64_t state = 0x9E3779B97F4A7C15ull * static_cast<uint64_t>(seed + 1);
    for (int64_t i = 0; i < width * height; ++i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        for (int c = 0; c < 3; ++c) {
            const int grain = static_cast<int>((state >> (8 * c)) & 0x07) - 4;
            const int value = image->bgrx[static_cast<size_t>(4 * i + 2 - c)] + grain;
            rgb[static_cast<size_t>(3 * i + c)] = static_cast<uint8_t>(std::clamp(value, 0, 255));
        }
    }
    return rgb;
}

/// A phone's 12 MP grid HEIC: 8 × 6 tiles of 512 pixels, about 2.8 MB for
/// a grainy picture.
inline GridHeicLayout phoneGridLayout() {
    GridHeicLayout layout;
    layout.quality = 72;
    return layout;
}

} // namespace pelorin::bench
