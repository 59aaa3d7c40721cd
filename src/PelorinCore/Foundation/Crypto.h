#pragma once
// SHA-256 and HMAC-SHA256 over OpenSSL; digests as lower-case hexadecimal.
// The free functions are thread-safe; a `Sha256` hasher belongs to one thread
// at a time.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pelorin::crypto {

using Digest = std::array<uint8_t, 32>;

/// Lower-case hexadecimal of arbitrary bytes.
std::string hex(std::span<const uint8_t> bytes);
/// True when `text` is exactly 64 lower-case hexadecimal digits.
bool isLowercaseSha256Hex(std::string_view text);

/// Incremental SHA-256, for hashing while copying.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::span<const uint8_t> bytes);
    void update(std::string_view bytes) {
        update(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    }
    /// Ends the hash; the hasher must not be updated afterwards.
    Digest finish();
    std::string finishHex();

private:
    struct State;
    std::unique_ptr<State> state_;
};

Digest sha256(std::span<const uint8_t> bytes);
std::string sha256Hex(std::span<const uint8_t> bytes);
std::string sha256Hex(std::string_view bytes);
/// Hashes a whole file in blocks. Throws FileSystemError when it cannot be read.
std::string sha256HexOfFile(const std::filesystem::path& path);

Digest hmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> message);
std::string hmacSha256Hex(std::span<const uint8_t> key, std::span<const uint8_t> message);

/// Equal length and equal bytes, in time independent of where they differ.
bool constantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b);
bool constantTimeEqual(std::string_view a, std::string_view b);

/// Bytes from the system's cryptographic random generator.
std::vector<uint8_t> randomBytes(size_t count);

inline std::span<const uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

} // namespace pelorin::crypto
