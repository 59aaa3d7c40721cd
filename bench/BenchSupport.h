#pragma once
// Helpers the benchmarks share. Only the benchmark executable includes this.

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace pelorin::bench {

/// A new, empty folder "<prefix>-XXXXXX" under the temporary folder, links
/// resolved; the caller removes it.
inline std::filesystem::path freshFolder(const std::string& prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    return std::filesystem::canonical(pattern);
}

} // namespace pelorin::bench
