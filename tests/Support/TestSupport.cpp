/*
 * Gives the tests their surroundings: a child process that holds a resource, scratch folders, file
 * readers, golden comparison and shared system services. ChildHolding and TempDir tie their
 * cleanup to object lifetime, while the file readers report trouble as failures of the running
 * test. Golden checks go through dataDir() and readFile().
 */
#include "TestSupport.h"

#include "Platform/Foundation/IdentifierSource.h"
#include "Platform/Files/PosixFileSystem.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace pelorin::test {

// Returns once the child has answered with one byte, so the resource is already held when the test
// goes on. What `hold` takes must stay open after it returns, because the child pauses only then.
ChildHolding::ChildHolding(const std::function<bool()>& hold) {
    int ready[2];
    if (::pipe(ready) != 0) throw std::runtime_error("pipe failed");
    child_ = ::fork();
    if (child_ < 0) throw std::runtime_error("fork failed");
    if (child_ == 0) {
        ::close(ready[0]);
        char answer = 'n';
        try {
            if (hold()) answer = 'y';
        } catch (...) {
        }
        // The child leaves by _exit or by the kill, so it does not run the rest of the parent's
        // test.
        if (::write(ready[1], &answer, 1) != 1) ::_exit(2);
        for (;;) ::pause();  // holding on until killed
    }
    ::close(ready[1]);
    char answer = 0;
    // Since the parent has closed its own write end, a child that dies unanswered gives end of
    // file here and counts as not holding.
    holds_ = ::read(ready[0], &answer, 1) == 1 && answer == 'y';
    ::close(ready[0]);
}

ChildHolding::~ChildHolding() { end(); }

void ChildHolding::end() {
    // Makes a second call harmless, and keeps -1 away from kill(), where it would address every
    // process the caller may signal.
    if (child_ <= 0) return;
    ::kill(child_, SIGKILL);
    ::waitpid(child_, nullptr, 0);
    child_ = -1;
}

std::filesystem::path dataDir() {
    if (const char* env = std::getenv("PELORIN_TEST_DATA_DIR")) return env;
    return PELORIN_TEST_DATA_DIR;
}

std::vector<std::string> namesIn(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
    // Directory iteration has no defined order.
    std::sort(names.begin(), names.end());
    return names;
}

std::uint64_t inodeOf(const std::filesystem::path& path) {
    // Zeroed, so a failed lstat returns inode 0 along with the test failure.
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_ino;
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        ADD_FAILURE() << "cannot read " << path;
        return {};
    }
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

UUID randomUUID() {
    RandomIdentifierSource source;
    return UUID::newFrom(source);
}

FileSystem& systemFiles() {
    static PosixFileSystem files;
    return files;
}

IdentifierSource& systemIdentifiers() {
    static RandomIdentifierSource identifiers;
    return identifiers;
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pelorin-test-XXXXXX").string();
    // mkdtemp fills in the X's inside `pattern` itself, so the path is taken from it afterwards.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Tests may leave read-only folders behind; make them writable first.
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // is_directory follows links; without the link check, permissions could change on a folder
        // outside this one.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
    }
    // The iterator visits what is inside the folder, not the folder itself.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

void expectMatchesGolden(const std::string& actual, const std::string& relative) {
    const auto path = dataDir() / relative;
    if (const char* update = std::getenv("PELORIN_UPDATE_GOLDENS"); update && std::string(update) == "1") {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << actual;
        return;
    }
    EXPECT_EQ(actual, readFile(path)) << "golden " << relative
                                      << " differs (PELORIN_UPDATE_GOLDENS=1 rewrites it)";
}

} // namespace pelorin::test
