#include "PelorinCatalog/Cleanup/CleanupLedgerEncoding.h"

#include "PelorinCore/Coding/JSONCoding.h"

#include <algorithm>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace pelorin {

namespace {

/// The bytes `appendNested(out, text, depth)` appends.
size_t nestedSize(std::string_view text, size_t depth) {
    return text.size() + 2 * depth * static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

/// Appends `text`, a value as the encoder writes it on its own, as the
/// encoder writes it `depth` levels deep: every line after the first moved
/// right by two spaces a level. A string never holds a raw line break, so
/// each one in the text starts a line of the layout.
void appendNested(std::string& out, std::string_view text, size_t depth) {
    const std::string breakAndIndent = "\n" + std::string(2 * depth, ' ');
    size_t start = 0;
    for (size_t end = text.find('\n'); end != std::string_view::npos; end = text.find('\n', start)) {
        out.append(text.substr(start, end - start));
        out += breakAndIndent;
        start = end + 1;
    }
    out.append(text.substr(start));
}

/// `text`, a value as the encoder writes it, with the value of its top-level
/// `key`, written as `value`, replaced by what `fill(out)` appends (about
/// `filled` bytes: the result is laid out once, not grown). Keys are
/// written each on a line of their own, two spaces in; a string can't hold a
/// raw line break or an unescaped quote, so the key's line is found whole and
/// once. Throws std::logic_error when the text has no such line.
template <class Fill>
std::string replacedValue(std::string_view text, std::string_view key, std::string_view value, size_t filled,
                          const Fill& fill) {
    const std::string marker = "\n  \"" + std::string(key) + "\": " + std::string(value);
    const size_t at = text.find(marker);
    if (at == std::string_view::npos) throw std::logic_error("no top-level value to replace");
    std::string out;
    out.reserve(text.size() + filled);
    out.append(text.substr(0, at + marker.size() - value.size()));
    fill(out);
    out.append(text.substr(at + marker.size()));
    return out;
}

/// `object` with the value of its top-level `key` (written as null) replaced
/// by `fill(out)`.
template <class Fill>
std::string spliced(const Json& object, std::string_view key, size_t filled, const Fill& fill) {
    return replacedValue(JSONEncoder::pelorin().encodeJson(object), key, "null", filled, fill);
}

} // namespace

CleanupLedgerEncoding::CleanupLedgerEncoding(const std::vector<CleanupLedgerEntry>& entries, SideBySide sideBySide)
    : sideBySide_(std::move(sideBySide)) {
    assetIDs_.reserve(entries.size());
    for (const CleanupLedgerEntry& entry : entries) assetIDs_.push_back(entry.assetID);
    candidates_.resize(entries.size());
    // Laid out one level in, as every entry holds it.
    each(entries.size(), [&](size_t i) {
        const std::string text = JSONEncoder::pelorin().encode(entries[i].candidate);
        std::string& nested = candidates_[i];
        nested.reserve(nestedSize(text, 1));
        appendNested(nested, text, 1);
    });
}

void CleanupLedgerEncoding::each(size_t count, const std::function<void(size_t)>& work) const {
    if (sideBySide_) {
        sideBySide_(count, work);
        return;
    }
    for (size_t i = 0; i < count; ++i) work(i);
}

std::vector<std::string> CleanupLedgerEncoding::entryTexts(const std::vector<CleanupLedgerEntry>& entries) const {
    if (entries.size() != assetIDs_.size()) throw std::logic_error("not the encoded entries");
    for (size_t i = 0; i < entries.size(); ++i)
        if (entries[i].assetID != assetIDs_[i]) throw std::logic_error("not the encoded entries");
    std::vector<std::string> texts(entries.size());
    each(entries.size(), [&](size_t i) {
        // Every field but the candidate through the entry's own coding, so
        // the two can't drift apart.
        Json object;
        JsonCoding<CleanupLedgerEntry>::encodeWithoutCandidate(object, entries[i]);
        texts[i] = spliced(object, "candidate", candidates_[i].size(), [&](std::string& out) { out += candidates_[i]; });
    });
    return texts;
}

std::string CleanupLedgerEncoding::fileText(const CleanupLedgerFile& file, const std::vector<std::string>& entryTexts) {
    CleanupLedgerFile shell = file;
    shell.entries.clear();
    Json object = toJson(shell);
    object["entries"] = nullptr;
    size_t filled = 4;
    for (const std::string& text : entryTexts) filled += 6 + nestedSize(text, 2);
    return spliced(object, "entries", filled, [&](std::string& out) {
        if (entryTexts.empty()) {
            out += "[]";
            return;
        }
        out += "[\n";
        for (size_t i = 0; i < entryTexts.size(); ++i) {
            if (i > 0) out += ",\n";
            out += "    ";
            appendNested(out, entryTexts[i], 2);
        }
        out += "\n  ]";
    });
}

std::string CleanupLedgerEncoding::withDrives(std::string_view entryText, std::string_view key,
                                             const std::vector<UUID>& drives) {
    const std::string list = JSONEncoder::pelorin().encode(drives);
    return replacedValue(entryText, key, "[]", nestedSize(list, 1), [&](std::string& out) { appendNested(out, list, 1); });
}

} // namespace pelorin
