#pragma once
// Helpers shared by the test executables.

#include "PelorinCore/Foundation/Date.h"
#include "PelorinCore/Foundation/UUID.h"
#include "Platform/Files/FileSystem.h"
#include "Platform/Foundation/IdentifierSource.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace pelorin::test {

/// Folder of checked-in fixtures and golden files (tests/data).
std::filesystem::path dataDir();
/// Reads a whole file as bytes; fails the current test if it cannot.
std::string readFile(const std::filesystem::path& path);

/// The moment an ISO 8601 text names (a test constant: must parse).
inline Date at(const char* iso) { return *Date::parseISO8601(iso, false); }

/// The inode of the name at `path` itself (links not followed); fails the
/// current test when there is none.
std::uint64_t inodeOf(const std::filesystem::path& path);

/// "Café" twice: precomposed (U+00E9) and decomposed ("e" + U+0301), the
/// same text in two byte sequences.
inline const std::string precomposed = "Caf\xC3\xA9";
inline const std::string decomposed = "Cafe\xCC\x81";

/// The names in `folder`, sorted.
std::vector<std::string> namesIn(const std::filesystem::path& folder);

/// A new random identifier, for tests that need one that nothing else holds.
UUID randomUUID();

/// The real file layer, shared by every test of the process (it is stateless).
FileSystem& systemFiles();
/// A random identifier source shared by every test of the process.
IdentifierSource& systemIdentifiers();

/// A fresh temporary folder removed when the object goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

/// Another process holding something (a lock, an open file) the way a second
/// copy of the program would: the child runs `hold`, reports whether it got
/// what it holds, and waits. `end()` or the destructor kills it with SIGKILL,
/// as a crash would end it, and reaps it. Open nothing in `hold` that the
/// parent had open when it forked.
class ChildHolding {
public:
    explicit ChildHolding(const std::function<bool()>& hold);
    ~ChildHolding();
    ChildHolding(const ChildHolding&) = delete;
    ChildHolding& operator=(const ChildHolding&) = delete;
    /// Whether the child got what it was to hold.
    bool holds() const { return holds_; }
    void end();

private:
    int child_ = -1;
    bool holds_ = false;
};

/// Compares `actual` with the golden file at tests/data/<relative>. With
/// PELORIN_UPDATE_GOLDENS=1 in the environment the golden is rewritten instead.
void expectMatchesGolden(const std::string& actual, const std::string& relative);

} // namespace pelorin::test
