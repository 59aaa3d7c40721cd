/*
 * Supplies identifiers from the kernel's generator or from a locked counter; both fill sixteen
 * bytes, then pass them through the same version 4 marking.
 */
#include "Platform/Foundation/IdentifierSource.h"

#include <cerrno>
#include <sys/random.h>
#include <system_error>

namespace pelorin {

namespace {

// Overwrites six bits and keeps the rest: 0xAB in byte 6 becomes 0x4B, 0xFF in byte 8 becomes
// 0xBF.
void markVersion4(IdentifierBytes& bytes) {
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
}

} // namespace

IdentifierBytes RandomIdentifierSource::newIdentifier() {
    IdentifierBytes bytes{};
    size_t filled = 0;
    // A call may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // continues from what is filled.
    while (filled < bytes.size()) {
        const ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "Cannot draw a new identifier");
        }
        filled += static_cast<size_t>(n);
    }
    markVersion4(bytes);
    return bytes;
}

IdentifierBytes ScriptedIdentifierSource::newIdentifier() {
    std::uint64_t n;
    {
        std::lock_guard lock(mutex_);
        n = next_++;
    }
    IdentifierBytes bytes{};
    // The low 48 bits go big-endian into the last six bytes, clear of the marked ones: 0x1234 puts
    // 0x34 in byte 15, 0x12 in byte 14.
    for (size_t i = 0; i < 6; ++i) bytes[15 - i] = static_cast<std::uint8_t>(n >> (8 * i));
    markVersion4(bytes);
    return bytes;
}

} // namespace pelorin
