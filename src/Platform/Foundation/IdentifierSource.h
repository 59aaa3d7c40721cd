#pragma once
// Where new identifiers come from: the id of a new chunk or plan, of an item
// the folder library adds, of a folder it files a deleted item under. The
// engine never draws random bytes for an identifier itself; it is handed a
// source, the program the random one and tests a scripted one, so that the
// identifiers a test sees are known in advance.
//
// An identifier is the sixteen bytes of a version 4 (random) UUID; the value
// type that wraps them lives above this layer.
//
// Thread-safety: `newIdentifier` may be called from any thread on every
// implementation. Whoever hands a source to a component keeps it alive for
// that component's life.

#include <array>
#include <cstdint>
#include <mutex>

namespace pelorin {

using IdentifierBytes = std::array<std::uint8_t, 16>;

class IdentifierSource {
public:
    virtual ~IdentifierSource() = default;
    /// A version 4 UUID's bytes (version and variant bits set) that this
    /// source has not handed out before. Throws std::system_error when the
    /// system cannot supply random bytes.
    virtual IdentifierBytes newIdentifier() = 0;
};

/// 122 random bits from the kernel's generator (getrandom).
class RandomIdentifierSource final : public IdentifierSource {
public:
    IdentifierBytes newIdentifier() override;
};

/// Counts up from `first`: identifier n reads
/// "00000000-0000-4000-8000-<n as 12 hexadecimal digits>".
class ScriptedIdentifierSource final : public IdentifierSource {
public:
    explicit ScriptedIdentifierSource(std::uint64_t first = 1) : next_(first) {}
    IdentifierBytes newIdentifier() override;

private:
    std::mutex mutex_;
    std::uint64_t next_; // guarded by mutex_
};

} // namespace pelorin
