#pragma once
// The program's settings: one JSON object in one file, read once when the
// store opens and rewritten whole on every change. Values keep their JSON
// type, and every read asks for a type: a Boolean stored as the text "false"
// is not a Boolean, so `boolean` gives nothing for it and the caller uses its
// default. Nothing here knows a key or a default; the application's table of
// keys lives above this layer.
//
// Reading never fails once the store is open: a missing key or a value of
// another type is absent. A file that is not a JSON object (truncated by
// hand, or larger than `kMaximumFileBytes`) opens as an empty store; the
// next change then replaces it. A missing file or folder is an empty store
// too; the folder (mode 0700) and the file (mode 0600) are made at the first
// change.
//
// Writing goes through FileWrites' atomic replace, so a reader or a crash
// sees the previous file or the whole new one. A failed write throws
// FileSystemError; the new value stays in memory and the next successful
// write carries it to disk.
//
// Thread-safety: every member may be called from any thread; one mutex
// serialises reads, changes and the file writes, so the file always ends with
// the latest change. The file system and identifier source must outlive the
// store.

#include "Platform/Files/FileSystem.h"
#include "Platform/Foundation/IdentifierSource.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace pelorin {

/// One typed value for `SettingsStore::setAll`.
using SettingValue = std::variant<bool, std::int64_t, double, std::string>;

class SettingsStore {
public:
    static constexpr std::size_t kMaximumFileBytes = 4 * 1024 * 1024;

    /// The store kept in the file at `file` (an absolute path). Throws
    /// FileSystemError when the file exists but cannot be read (permissions,
    /// I/O); a missing file or folder is an empty store.
    SettingsStore(FileSystem& files, IdentifierSource& identifiers, std::filesystem::path file);
    ~SettingsStore();
    SettingsStore(const SettingsStore&) = delete;
    SettingsStore& operator=(const SettingsStore&) = delete;

    /// A throw-away store: a new, empty folder `<namePrefix><UUID>` (mode
    /// 0700) made beneath `temporaryRoot`, holding the store's file
    /// "settings.json" once something is written. It never sees the user's
    /// settings. Throws FileSystemError when the folder cannot be made; the
    /// folder is left for the system's temporary-file cleaning.
    static std::unique_ptr<SettingsStore> makeThrowAway(FileSystem& files, IdentifierSource& identifiers,
                                                        const std::filesystem::path& temporaryRoot,
                                                        std::string_view namePrefix);

    const std::filesystem::path& file() const { return file_; }

    bool contains(std::string_view key) const;
    /// The value under `key` when it is a JSON Boolean.
    std::optional<bool> boolean(std::string_view key) const;
    /// The value under `key` when it is a JSON string.
    std::optional<std::string> text(std::string_view key) const;
    /// The value under `key` when it is a JSON number: an integer as it is,
    /// a finite fraction cut toward zero (and held within 64 bits).
    std::optional<std::int64_t> integer(std::string_view key) const;
    /// The value under `key` when it is a JSON number.
    std::optional<double> number(std::string_view key) const;

    /// Each setter stores the value in memory and rewrites the file; it
    /// writes even when the value is already stored.
    void setBoolean(std::string_view key, bool value);
    void setInteger(std::string_view key, std::int64_t value);
    /// A non-finite `value` is refused with std::invalid_argument (JSON
    /// cannot hold it), before anything changes.
    void setNumber(std::string_view key, double value);
    void setText(std::string_view key, std::string_view value);
    /// Several values in one write of the file.
    void setAll(const std::vector<std::pair<std::string, SettingValue>>& values);
    /// Removes `key` (writing the file even when it was not there).
    void remove(std::string_view key);

private:
    struct Values;
    void writeLocked(std::unique_lock<std::mutex>& held);

    FileSystem& files_;
    IdentifierSource& identifiers_;
    const std::filesystem::path file_;
    mutable std::mutex mutex_;
    std::unique_ptr<Values> values_; // guarded by mutex_
};

} // namespace pelorin
