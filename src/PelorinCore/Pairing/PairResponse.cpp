/*
 * Seals a device key for the phone and opens it again, using OpenSSL's EVP functions. Both
 * directions decode the invite's secret, derive the same key with `wrappingKey` and prepare the
 * cipher in `chachaContext`. Sealing writes nonce, ciphertext and tag into one buffer, and opening
 * cuts that buffer at the same offsets, so the layout must change in both places at once. OpenSSL
 * failures during set-up, derivation or sealing surface as std::runtime_error, those while
 * decrypting as CipherError.
 */
#include "PelorinCore/Pairing/PairResponse.h"

#include "PelorinCore/Coding/JSONCoding.h"
#include "PelorinCore/Foundation/Base64.h"
#include "PelorinCore/Foundation/Crypto.h"
#include "PelorinCore/Pairing/PairingError.h"
#include "PelorinCore/Pairing/PairingInvite.h"
#include "PelorinCore/Pairing/ProtocolLabels.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <memory>
#include <stdexcept>

namespace pelorin {

namespace {

// The ciphertext is as long as its input, so a 32-byte device key is sealed into 12 + 32 + 16 = 60
// bytes.
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;

// Lets unique_ptr free the context on every way out, including the exceptions thrown while it is
// in use.
struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

// Moves the bytes out of the optional rather than copying them. Both callers run this first, so an
// undecodable secret fails before OpenSSL is used.
std::vector<uint8_t> secretBytes(const PairingInvite& invite) {
    auto secret = base64::decodeURL(invite.secret);
    if (!secret) throw PairingError(PairingError::Kind::malformed);
    return std::move(*secret);
}

CipherContext chachaContext(std::span<const uint8_t> key, std::span<const uint8_t> nonce, bool encrypt) {
    CipherContext ctx(EVP_CIPHER_CTX_new());
    // The cipher is chosen first, without key or nonce, because the nonce length can be set only
    // on a chosen cipher and must be set before the nonce is read. OpenSSL takes the key length
    // from the cipher, not from the span, so `key` must hold 32 bytes. The chain stops at the
    // first failure, so a null context is never passed on.
    if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, nullptr, nullptr, encrypt) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
        EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data(), encrypt) != 1)
        throw std::runtime_error("ChaCha20-Poly1305 could not be set up");
    return ctx;
}

} // namespace

std::array<uint8_t, 32> PairResponse::wrappingKey(std::span<const uint8_t> secret) {
    std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr), EVP_KDF_free);
    if (!kdf) throw std::runtime_error("HKDF is not available");
    std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf.get()), EVP_KDF_CTX_free);
    // A writable array, because the parameter constructor takes a pointer to non-const. The length
    // 0 passed with it below makes OpenSSL measure the string itself.
    char digest[] = "SHA256";
    // Gives an empty secret a valid address, since its data() may be null; the length passed with
    // it is still 0.
    uint8_t empty = 0;
    // OSSL_PARAM holds pointers and not contents, so these copies must live until EVP_KDF_derive
    // has returned.
    std::string salt(pairing::kWrappingKeySalt);
    std::string info(pairing::kWrappingKeyLabel);
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY,
                                          secret.empty() ? &empty : const_cast<uint8_t*>(secret.data()),
                                          secret.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt.data(), salt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
        OSSL_PARAM_construct_end(),
    };
    std::array<uint8_t, 32> out{};
    if (!ctx || EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1)
        throw std::runtime_error("HKDF-SHA256 failed");
    return out;
}

PairResponse PairResponse::make(const PairingInvite& invite, std::span<const uint8_t> deviceKey) {
    const auto key = wrappingKey(secretBytes(invite));
    const auto nonce = crypto::randomBytes(kNonceBytes);
    // The buffer starts as a copy of the nonce, which the opener needs in the clear; the resize
    // keeps those 12 bytes and makes room behind them. With a 32-byte device key the ciphertext
    // starts at 12 and the tag at 44.
    std::vector<uint8_t> sealed(nonce);
    sealed.resize(kNonceBytes + deviceKey.size() + kTagBytes);
    const auto ctx = chachaContext(key, nonce, true);
    int written = 0, finalBytes = 0;
    uint8_t none = 0;
    // The tag exists only after EVP_EncryptFinal_ex, so it is fetched last. The final step adds no
    // bytes with this cipher, which is why the tag's place can be computed from the size of the
    // device key.
    if (EVP_EncryptUpdate(ctx.get(), sealed.data() + kNonceBytes, &written,
                          deviceKey.empty() ? &none : deviceKey.data(), static_cast<int>(deviceKey.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), sealed.data() + kNonceBytes + written, &finalBytes) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kTagBytes,
                            sealed.data() + kNonceBytes + deviceKey.size()) != 1)
        throw std::runtime_error("ChaCha20-Poly1305 sealing failed");
    return PairResponse{invite.serverID, invite.serverName, base64::encodeURL(sealed)};
}

std::vector<uint8_t> PairResponse::openDeviceKey(const PairingInvite& invite) const {
    const auto key = wrappingKey(secretBytes(invite));
    const auto sealed = base64::decodeURL(sealedDeviceKey);
    if (!sealed) throw PairingError(PairingError::Kind::malformed);
    // Must come before the subtraction, which is unsigned and would wrap for fewer than 28 bytes.
    // Exactly 28 is accepted and means an empty device key.
    if (sealed->size() < kNonceBytes + kTagBytes) throw CipherError(CipherError::Kind::incorrectParameterSize);
    const size_t length = sealed->size() - kNonceBytes - kTagBytes;
    const auto ctx = chachaContext(key, std::span(sealed->data(), kNonceBytes), false);
    // The spare byte keeps the buffer non-empty even when the ciphertext has no bytes; the resize
    // at the end drops it.
    std::vector<uint8_t> plain(length + 1);
    int written = 0, finalBytes = 0;
    // A copy, because the control call takes a pointer to non-const and `sealed` is const.
    std::vector<uint8_t> tag(sealed->end() - kTagBytes, sealed->end());
    // EVP_DecryptFinal_ex compares the tag, so the tag must be set before it. The update has by
    // then already written plaintext that is not authenticated; it is returned only if the final
    // step succeeds, and the exception discards it otherwise.
    if (EVP_DecryptUpdate(ctx.get(), plain.data(), &written, sealed->data() + kNonceBytes,
                          static_cast<int>(length)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kTagBytes, tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), plain.data() + written, &finalBytes) != 1)
        throw CipherError(CipherError::Kind::authenticationFailure);
    plain.resize(length);
    return plain;
}

void JsonCoding<PairResponse>::encode(Json& out, const PairResponse& value) {
    JsonObjectWriter w(out);
    w.required("serverID", value.serverID);
    w.required("serverName", value.serverName);
    w.required("sealedDeviceKey", value.sealedDeviceKey);
}

PairResponse JsonCoding<PairResponse>::decode(const JsonReader& in) {
    in.requireObject();
    // The values are assigned by position. All three are strings, so a swap would still compile;
    // keep the reads in the order of the struct's members.
    return PairResponse{in.required<std::string>("serverID"), in.required<std::string>("serverName"),
                        in.required<std::string>("sealedDeviceKey")};
}

} // namespace pelorin
