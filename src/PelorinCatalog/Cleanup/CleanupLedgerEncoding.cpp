#include "PelorinCatalog/Cleanup/CleanupLedgerEncoding.h"

#include "PelorinCore/Coding/JSONCoding.h"

#include <algorithm>
#include <set>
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

/// The marker that opens a top-level `key`'s value in an encoder's text:
/// keys are written each on a line of their own, two spaces in, and a string
/// can't hold a raw line break, so the line is found whole and once.
std::string topLevelKey(std::string_view key) { return "\n  \"" + std::string(key) + "\": "; }

/// `text`, a value as the encoder writes it, with the value of its top-level
/// `key`, written as `value`, replaced by what `fill(out)` appends (about
/// `filled` bytes: the result is laid out once, not grown). Throws
/// std::logic_error when the text has no such line.
template <class Fill>
std::string replacedValue(std::string_view text, std::string_view key, std::string_view value, size_t filled,
                          const Fill& fill) {
    const std::string marker = topLevelKey(key) + std::string(value);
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
    std::set<UUID> drives;
    for (const CleanupLedgerEntry& entry : entries) {
        assetIDs_.push_back(entry.assetID);
        for (const CleanupCopy& copy : entry.candidate.copies) drives.insert(copy.destinationID);
    }
    driveListRoom_ = nestedSize(JSONEncoder::pelorin().encode(std::vector<UUID>(drives.begin(), drives.end())), 1);
    candidates_.resize(entries.size());
    fileCandidates_.resize(entries.size());
    // Laid out one level in, as every entry holds it, and three, as a file
    // holds it.
    each(entries.size(), [&](size_t i) {
        const std::string text = JSONEncoder::pelorin().encode(entries[i].candidate);
        for (const auto& [nested, depth] : {std::pair{&candidates_[i], 1}, std::pair{&fileCandidates_[i], 3}}) {
            nested->reserve(nestedSize(text, depth));
            appendNested(*nested, text, depth);
        }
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
        // With room for the drives that take the entry's files, filled in
        // later without moving the text.
        texts[i] = spliced(object, "candidate", candidates_[i].size() + driveListRoom_,
                           [&](std::string& out) { out += candidates_[i]; });
    });
    return texts;
}

std::string CleanupLedgerEncoding::fileText(const CleanupLedgerFile& file,
                                            const std::vector<std::string>& entryTexts) const {
    if (entryTexts.size() != assetIDs_.size()) throw std::logic_error("not the encoded entries");
    // Where each text holds its candidate as this encoding laid it out, the
    // text around it is laid out at the file's depth and the candidate taken
    // as laid out there already.
    const std::string marker = topLevelKey("candidate");
    std::vector<size_t> candidateAt(entryTexts.size(), std::string::npos);
    size_t filled = 4;
    for (size_t i = 0; i < entryTexts.size(); ++i) {
        const std::string_view text = entryTexts[i];
        const size_t at = text.find(marker);
        if (at != std::string_view::npos &&
            text.substr(at + marker.size()).substr(0, candidates_[i].size()) == candidates_[i]) {
            candidateAt[i] = at + marker.size();
            filled += 6 + nestedSize(text.substr(0, candidateAt[i]), 2) + fileCandidates_[i].size() +
                      nestedSize(text.substr(candidateAt[i] + candidates_[i].size()), 2);
        } else {
            filled += 6 + nestedSize(text, 2);
        }
    }
    CleanupLedgerFile shell = file;
    shell.entries.clear();
    Json object = toJson(shell);
    object["entries"] = nullptr;
    return spliced(object, "entries", filled, [&](std::string& out) {
        if (entryTexts.empty()) {
            out += "[]";
            return;
        }
        out += "[\n";
        for (size_t i = 0; i < entryTexts.size(); ++i) {
            if (i > 0) out += ",\n";
            out += "    ";
            const std::string_view text = entryTexts[i];
            if (candidateAt[i] == std::string::npos) {
                appendNested(out, text, 2);
                continue;
            }
            appendNested(out, text.substr(0, candidateAt[i]), 2);
            out += fileCandidates_[i];
            appendNested(out, text.substr(candidateAt[i] + candidates_[i].size()), 2);
        }
        out += "\n  ]";
    });
}

void CleanupLedgerEncoding::fillDrives(std::string& entryText, std::string_view key, const std::vector<UUID>& drives) {
    // The lists come after the candidate, near the text's end.
    const std::string marker = topLevelKey(key) + "[]";
    const size_t at = entryText.rfind(marker);
    if (at == std::string::npos) throw std::logic_error("no empty list of drives to fill");
    if (drives.empty()) return;
    const std::string list = JSONEncoder::pelorin().encode(drives);
    std::string nested;
    nested.reserve(nestedSize(list, 1));
    appendNested(nested, list, 1);
    entryText.replace(at + marker.size() - 2, 2, nested);
}

} // namespace pelorin
