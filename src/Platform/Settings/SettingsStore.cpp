/*
 * Keeps one JSON object in memory as the working copy of a settings file. The constructor loads it
 * through readSettingsFile, and from then on the getters answer from memory without touching the
 * disk. Each change edits the object and calls writeLocked under the same hold of mutex_, which
 * writes out the whole object and replaces the file.
 */
#include "Platform/Settings/SettingsStore.h"

#include "Platform/Files/FileSystemError.h"
#include "Platform/Files/FileWrites.h"
#include "Platform/Files/TemporaryNames.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <limits>
#include <stdexcept>

namespace pelorin {

namespace {

constexpr std::string_view kThrowAwayFileName = "settings.json";

/// The file's bytes, or nothing when the file or its folder does not exist.
std::optional<std::string> readSettingsFile(FileSystem& files, const std::filesystem::path& file) {
    auto folder = openFolderIfPresent(files, file.parent_path());
    if (!folder) return std::nullopt;
    FileDescriptor descriptor;
    try {
        descriptor = files.openBeneath(folder->get(), file.filename().string(), O_RDONLY);
    } catch (const FileSystemError& error) {
        // Only a missing file counts as absent. Other errors go to the caller, since treating an
        // unreadable file as empty would let the next change replace it.
        if (error.code() == ENOENT) return std::nullopt;
        throw;
    }
    std::string content;
    std::uint8_t buffer[64 * 1024];
    // The `<=` lets the loop read past the limit by up to one buffer, so the constructor can tell
    // a file of exactly 4 MiB, which is accepted, from a longer one, without loading a huge file
    // whole.
    while (content.size() <= SettingsStore::kMaximumFileBytes) {
        const std::size_t n = files.read(descriptor, buffer);
        if (n == 0) break;
        content.append(reinterpret_cast<const char*>(buffer), n);
    }
    return content;
}

} // namespace

// Defined here so that the header needs no JSON library. The pointer from find is good only while
// mutex_ is held, as a change to the object may invalidate it. Unlike operator[], find does not
// insert a missing key.
struct SettingsStore::Values {
    nlohmann::json object = nlohmann::json::object();

    const nlohmann::json* find(std::string_view key) const {
        const auto found = object.find(std::string(key));
        return found == object.end() ? nullptr : &*found;
    }
};

SettingsStore::SettingsStore(FileSystem& files, IdentifierSource& identifiers, std::filesystem::path file)
    : files_(files), identifiers_(identifiers), file_(std::move(file)), values_(std::make_unique<Values>()) {
    const auto content = readSettingsFile(files_, file_);
    if (!content || content->size() > kMaximumFileBytes) return;
    // With exceptions off, malformed or empty text gives a discarded value, for which is_object()
    // is false.
    auto parsed = nlohmann::json::parse(*content, nullptr, /*allow_exceptions=*/false);
    // A file edited into something else reads as no settings at all, as an
    // unreadable preferences file does elsewhere; the program still starts.
    if (parsed.is_object()) values_->object = std::move(parsed);
}

// Stays in this file because destroying the unique_ptr needs the complete Values type.
SettingsStore::~SettingsStore() = default;

std::unique_ptr<SettingsStore> SettingsStore::makeThrowAway(FileSystem& files, IdentifierSource& identifiers,
                                                            const std::filesystem::path& temporaryRoot,
                                                            std::string_view namePrefix) {
    const FileDescriptor root = files.openFolder(temporaryRoot);
    const std::string name = std::string(namePrefix) + TemporaryNames::uuidText(identifiers.newIdentifier());
    // Made exclusively: a folder of that name already there is an error, so
    // the suite can never be one somebody else prepared.
    files.makeFolder(root.get(), name, 0700);
    return std::make_unique<SettingsStore>(files, identifiers, temporaryRoot / name / kThrowAwayFileName);
}

bool SettingsStore::contains(std::string_view key) const {
    std::lock_guard lock(mutex_);
    return values_->find(key) != nullptr;
}

std::optional<bool> SettingsStore::boolean(std::string_view key) const {
    std::lock_guard lock(mutex_);
    const auto* value = values_->find(key);
    if (!value || !value->is_boolean()) return std::nullopt;
    return value->get<bool>();
}

std::optional<std::string> SettingsStore::text(std::string_view key) const {
    std::lock_guard lock(mutex_);
    const auto* value = values_->find(key);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

std::optional<std::int64_t> SettingsStore::integer(std::string_view key) const {
    std::lock_guard lock(mutex_);
    const auto* value = values_->find(key);
    if (!value || !value->is_number()) return std::nullopt;
    // is_number_integer() is true for unsigned values too, hence the second test. The parser
    // stores non-negative integers as unsigned, so a 5 saved by setInteger comes through here
    // until the store is reopened, and through the next branch afterwards.
    if (value->is_number_integer() && !value->is_number_unsigned()) return value->get<std::int64_t>();
    if (value->is_number_unsigned()) {
        const auto n = value->get<std::uint64_t>();
        // Values above the signed range are held at its top: 18446744073709551615 reads as
        // 9223372036854775807.
        return n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? std::numeric_limits<std::int64_t>::max()
                   : static_cast<std::int64_t>(n);
    }
    // Cuts toward zero: 2.9 gives 2 and -2.9 gives -2. Infinity and NaN are turned away because
    // converting them to an integer is undefined.
    const double fraction = std::trunc(value->get<double>());
    if (!std::isfinite(fraction)) return std::nullopt;
    // 2^63 is exactly representable; anything at or past it would overflow.
    constexpr double kLimit = 9223372036854775808.0;
    if (fraction >= kLimit) return std::numeric_limits<std::int64_t>::max();
    // Strictly less, unlike the test above: -2^63 itself fits in 64 bits and is converted
    // normally.
    if (fraction < -kLimit) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(fraction);
}

std::optional<double> SettingsStore::number(std::string_view key) const {
    std::lock_guard lock(mutex_);
    const auto* value = values_->find(key);
    if (!value || !value->is_number()) return std::nullopt;
    // Integers are converted as well, and beyond 2^53 they may be rounded: 9007199254740993 reads
    // as 9007199254740992.
    return value->get<double>();
}

void SettingsStore::setBoolean(std::string_view key, bool value) {
    std::unique_lock lock(mutex_);
    // operator[] adds a missing key and otherwise replaces the old value together with its type,
    // so a key that held text becomes a Boolean.
    values_->object[std::string(key)] = value;
    writeLocked(lock);
}

void SettingsStore::setInteger(std::string_view key, std::int64_t value) {
    std::unique_lock lock(mutex_);
    values_->object[std::string(key)] = value;
    writeLocked(lock);
}

void SettingsStore::setNumber(std::string_view key, double value) {
    if (!std::isfinite(value)) throw std::invalid_argument("A setting cannot hold an infinite or undefined number");
    std::unique_lock lock(mutex_);
    values_->object[std::string(key)] = value;
    writeLocked(lock);
}

void SettingsStore::setText(std::string_view key, std::string_view value) {
    std::unique_lock lock(mutex_);
    values_->object[std::string(key)] = std::string(value);
    writeLocked(lock);
}

void SettingsStore::setAll(const std::vector<std::pair<std::string, SettingValue>>& values) {
    // All numbers are checked before the first change, so a bad one late in the list cannot leave
    // the earlier values stored.
    for (const auto& [key, value] : values) {
        if (const auto* n = std::get_if<double>(&value); n && !std::isfinite(*n))
            throw std::invalid_argument("A setting cannot hold an infinite or undefined number");
    }
    std::unique_lock lock(mutex_);
    for (const auto& [key, value] : values) {
        // Each alternative is stored as its own JSON type. When a key occurs twice in the list,
        // the later value wins.
        std::visit([&](const auto& v) { values_->object[key] = v; }, value);
    }
    writeLocked(lock);
}

void SettingsStore::remove(std::string_view key) {
    std::unique_lock lock(mutex_);
    values_->object.erase(std::string(key));
    writeLocked(lock);
}

// Takes the caller's lock as a sign that mutex_ is held. Releasing it between the change and the
// write would let an older content land on disk after a newer one.
void SettingsStore::writeLocked(std::unique_lock<std::mutex>& held) {
    (void)held;
    // Invalid UTF-8 in a text is replaced rather than refused, so one odd
    // path cannot make every later change of every setting fail.
    const std::string content = values_->object.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    // Done at every write, so a folder removed while the program runs is made again.
    const FileDescriptor folder = openOrMakeFolder(files_, file_.parent_path(), 0700);
    replaceFileAtomically(files_, identifiers_, folder.get(), file_.filename().string(),
                          {reinterpret_cast<const std::uint8_t*>(content.data()), content.size()}, 0600);
}

} // namespace pelorin
