/*
 * Wraps OpenSSL's digest, HMAC, random and comparison calls, turning their failure codes into
 * exceptions. The one-shot hashes and the file hash all run through the same incremental hasher,
 * and the text forms pass the resulting digest through one hexadecimal routine.
 */
#include "PelorinCore/Foundation/Crypto.h"

#include "Platform/Files/FileSystemError.h"
#include "Platform/Files/ReadBuffer.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <stdexcept>
#include <unistd.h>

namespace pelorin::crypto {

struct Sha256::State {
    EVP_MD_CTX* ctx = nullptr;
    ~State() { EVP_MD_CTX_free(ctx); }
};

// If this throws, the already built state_ is still destroyed and frees the context; freeing a
// null one does nothing.
Sha256::Sha256() : state_(std::make_unique<State>()) {
    state_->ctx = EVP_MD_CTX_new();
    if (!state_->ctx || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 is unavailable");
}
// Defaulted here and not in the header, because unique_ptr needs the complete State to destroy it.
// A moved-from hasher has no State and must be assigned to before it is used again.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const uint8_t> bytes) {
    if (!bytes.empty() && EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size()) != 1)
        throw std::runtime_error("SHA-256 update failed");
}

Digest Sha256::finish() {
    Digest out{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(state_->ctx, out.data(), &length) != 1 || length != out.size())
        throw std::runtime_error("SHA-256 finish failed");
    return out;
}

std::string Sha256::finishHex() {
    const Digest d = finish();
    return hex(d);
}

std::string hex(std::span<const uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const uint8_t b : bytes) {
        // The high half comes first, so 0xA7 becomes "a7".
        out += digits[b >> 4];
        out += digits[b & 0x0F];
    }
    return out;
}

bool isLowercaseSha256Hex(std::string_view text) {
    if (text.size() != 64) return false;
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

Digest sha256(std::span<const uint8_t> bytes) {
    Sha256 h;
    h.update(bytes);
    return h.finish();
}

std::string sha256Hex(std::span<const uint8_t> bytes) { return hex(sha256(bytes)); }
std::string sha256Hex(std::string_view bytes) { return sha256Hex(bytesOf(bytes)); }

std::string sha256HexOfFile(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw FileSystemError("open", path.string(), errno);
    Sha256 h;
    struct stat status {};
    // The size serves only to set up the buffer. Where the file ends is decided by read()
    // returning 0, so a failed fstat or a file that has since grown doesn't cut the hash short.
    ReadBuffer buffer(::fstat(fd, &status) == 0 ? status.st_size : 0, std::size_t{1} << 20);
    for (;;) {
        const ssize_t n = ::read(fd, buffer.span().data(), buffer.size());
        if (n < 0) {
            // A signal came before any byte was read, so the same read can simply be repeated.
            if (errno == EINTR) continue;
            // Saved first, because close() may overwrite errno.
            const int error = errno;
            ::close(fd);
            throw FileSystemError("read", path.string(), error);
        }
        if (n == 0) break;
        h.update(std::span(buffer.data(), static_cast<size_t>(n)));
    }
    ::close(fd);
    return h.finishHex();
}

Digest hmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> message) {
    Digest out{};
    unsigned int length = 0;
    // An empty span may hold a null pointer, which OpenSSL's HMAC calls can take to mean that no
    // key was given. This byte supplies a valid address; the length passed stays 0, so it is never
    // part of the result.
    static const uint8_t empty = 0;
    if (!HMAC(EVP_sha256(), key.empty() ? &empty : key.data(), static_cast<int>(key.size()),
              message.empty() ? &empty : message.data(), message.size(), out.data(), &length) ||
        length != out.size())
        throw std::runtime_error("HMAC-SHA256 failed");
    return out;
}

std::string hmacSha256Hex(std::span<const uint8_t> key, std::span<const uint8_t> message) {
    return hex(hmacSha256(key, message));
}

bool constantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    // Returns at once, so a difference in length does show in the time taken; only the place where
    // equal-length contents differ is hidden.
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool constantTimeEqual(std::string_view a, std::string_view b) { return constantTimeEqual(bytesOf(a), bytesOf(b)); }

std::vector<uint8_t> randomBytes(size_t count) {
    std::vector<uint8_t> out(count);
    // A count of zero gives an empty vector without asking the generator. On failure it throws, so
    // the caller never receives the zero-filled buffer as if it were random.
    if (count && RAND_bytes(out.data(), static_cast<int>(count)) != 1)
        throw std::runtime_error("The system random generator failed");
    return out;
}

} // namespace pelorin::crypto
