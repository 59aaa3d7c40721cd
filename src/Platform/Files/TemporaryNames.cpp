/*
 * Builds names for temporary files from fresh identifiers and recognises them later by their form
 * alone, either a fixed prefix before UUID text or that text between a dot and a fixed suffix.
 */
#include "Platform/Files/TemporaryNames.h"

namespace pelorin {

namespace {

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool isUUIDText(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !isHex(text[i])) return false;
    }
    return true;
}

} // namespace

std::string TemporaryNames::uuidText(const IdentifierBytes& bytes) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Dashes before these bytes land at positions 8, 13, 18 and 23, where isUUIDText expects
        // them.
        if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
        // The high half comes first: 0xA5 gives "A5".
        text.push_back(hex[bytes[i] >> 4]);
        text.push_back(hex[bytes[i] & 15]);
    }
    return text;
}

std::string TemporaryNames::forWrite(IdentifierSource& identifiers) {
    return std::string(writePrefix) + uuidText(identifiers.newIdentifier());
}

std::string TemporaryNames::forDownload(IdentifierSource& identifiers) {
    return "." + uuidText(identifiers.newIdentifier()) + std::string(partialSuffix);
}

bool TemporaryNames::isTemporary(std::string_view name) {
    if (name.starts_with(writePrefix)) return isUUIDText(name.substr(writePrefix.size()));
    // The exact length is checked first, so the 36 characters taken next lie between dot and
    // suffix.
    if (name.size() == 1 + 36 + partialSuffix.size() && name.front() == '.' && name.ends_with(partialSuffix))
        return isUUIDText(name.substr(1, 36));
    return false;
}

} // namespace pelorin
