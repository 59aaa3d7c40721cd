#pragma once
// Reads QR codes out of grabbed screens with the zbar tools.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace pelorin::test {

/// What `zbarimg` reads from a picture: the decoded text, or none when the
/// tool is missing or finds no code.
inline std::optional<std::string> decodeQR(const std::filesystem::path& picture) {
    const std::string command = "zbarimg --quiet --raw -Sdisable -Sqrcode.enable '" + picture.string() + "' 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return std::nullopt;
    std::string out;
    char buffer[4096];
    while (const size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    if (::pclose(pipe) != 0 || out.empty()) return std::nullopt;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

/// Whether the zbar tools are installed.
inline bool hasZbar() { return std::system("command -v zbarimg >/dev/null 2>&1") == 0; }

} // namespace pelorin::test
