/*
 * Makes, stores and reloads the server's self-signed P-256 certificate with its private key, and
 * turns the pair into a TLS 1.3 server context. loadOrCreate is the usual way in: readStored
 * fetches the file, decodeStored returns an identity only after validated has matched key and
 * certificate, and otherwise generate makes a new one that storeNew writes. A client that pins the
 * certificate knows the server by it alone, so errors while reading the file are thrown and do not
 * lead to a new identity. Between calls an identity is just DER bytes and PEM text, parsed again
 * wherever OpenSSL objects are needed.
 */
#include "PelorinServer/Identity/ServerIdentity.h"

#include "PelorinCore/Coding/JSONCoding.h"
#include "PelorinCore/Foundation/Base64.h"
#include "PelorinCore/Foundation/Crypto.h"
#include "PelorinCore/Foundation/UUID.h"
#include "Platform/Files/FileSystem.h"
#include "Platform/Files/FileSystemError.h"
#include "Platform/Files/FileWrites.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <unicode/utf8.h>

#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pelorin {

namespace {

// The free function is part of the type, so a pointer carries no deleter of its own and cannot be
// given the wrong one.
template <class T, void (*Free)(T*)>
struct OpenSSLFree {
    void operator()(T* p) const { Free(p); }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, OpenSSLFree<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, OpenSSLFree<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, OpenSSLFree<BIO, BIO_free_all>>;
using BignumPtr = std::unique_ptr<BIGNUM, OpenSSLFree<BIGNUM, BN_free>>;
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, OpenSSLFree<X509_EXTENSION, X509_EXTENSION_free>>;

// One MiB; a larger file is treated as invalid without being read.
constexpr size_t kMaxIdentityFileBytes = 1 << 20;
// One day in seconds: a peer whose clock runs up to a day behind still finds the certificate
// valid.
constexpr double kBackdate = 86400;
// 30 years of 365 days, in seconds.
constexpr double kLifetime = 946080000;

// Completes the sentence with what went wrong. OpenSSL's error queue belongs to the thread and
// outlives the failed call, so it is emptied lest a later TLS operation on this thread picks up
// old entries.
[[noreturn]] void fail(const std::string& what) {
    ERR_clear_error();
    throw ServerIdentityError("The server's encryption identity " + what + ".");
}

// Cuts after count code points, not bytes, so a UTF-8 character is never split: 70 two-byte
// letters become 64, which is 128 bytes. Shorter text is returned whole.
std::string firstCharacters(std::string_view text, int count) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const int32_t length = static_cast<int32_t>(text.size());
    int32_t end = 0;
    for (int n = 0; n < count && end < length; ++n) U8_FWD_1(bytes, end, length);
    return std::string(text.substr(0, static_cast<size_t>(end)));
}

void setTime(ASN1_TIME* field, double seconds) {
    // Whole seconds, halves away from zero; OpenSSL picks UTCTime for
    // 1950-2049 and GeneralizedTime otherwise.
    if (!ASN1_TIME_set(field, static_cast<time_t>(std::round(seconds)))) fail("could not be dated");
}

// The value is in OpenSSL's configuration syntax, such as "CA:FALSE". The certificate is passed as
// both issuer and subject because it signs itself. X509_add_ext stores a copy, so the local
// extension is still freed here.
void addExtension(X509* certificate, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, certificate, certificate, nullptr, nullptr, 0);
    ExtensionPtr extension(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    if (!extension || !X509_add_ext(certificate, extension.get(), -1)) fail("could not be given its extensions");
}

PKeyPtr readPrivateKey(const std::string& pem) {
    // The BIO reads straight from pem without copying, so pem must outlive it.
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    PKeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!key) fail("has an unreadable private key");
    char group[64] = {};
    size_t groupLength = 0;
    // The key type is asked first, as the group name is only meaningful for an EC key. OpenSSL
    // calls P-256 prime256v1.
    if (!EVP_PKEY_is_a(key.get(), "EC") ||
        !EVP_PKEY_get_utf8_string_param(key.get(), "group", group, sizeof group, &groupLength) ||
        std::string_view(group, groupLength) != "prime256v1")
        fail("has a private key that is not P-256");
    return key;
}

X509Ptr readCertificate(const std::vector<uint8_t>& der) {
    // d2i_X509 moves p past what it parsed. Bytes left over are refused, since certificateDER must
    // be exactly the certificate a client receives and hashes.
    const unsigned char* p = der.data();
    X509Ptr certificate(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!certificate || p != der.data() + der.size()) fail("has an unreadable certificate");
    return certificate;
}

// ---- the stored file ----------------------------------------------------------

std::optional<ServerIdentity> decodeStored(std::string_view text) {
    try {
        const Json json = JSONDecoder::parse(text);
        if (!json.is_object()) return std::nullopt;
        const auto version = json.find("version"), certificate = json.find("certificate"),
                   key = json.find("privateKey");
        if (version == json.end() || !version->is_number_integer() || certificate == json.end() ||
            !certificate->is_string() || key == json.end() || !key->is_string())
            return std::nullopt;
        auto der = base64::decode(certificate->get<std::string>());
        if (!der) return std::nullopt;
        ServerIdentity identity{std::move(*der), key->get<std::string>()};
        // Throws unless both parts parse and belong together; the returned reference is not
        // needed.
        identity.validated();
        return identity;
    } catch (const Error&) {
        return std::nullopt;
    }
}

// The names written here must stay the ones decodeStored looks for, or every start would make a
// new identity.
std::string encodeStored(const ServerIdentity& identity) {
    Json json = Json::object();
    json["version"] = 1;
    json["certificate"] = base64::encode(identity.certificateDER);
    json["privateKey"] = identity.privateKeyPEM;
    return JSONEncoder::pelorin().encodeJson(json);
}

// The file's text, or nothing when there is no file. Read errors throw.
std::optional<std::string> readStored(FileSystem& files, const FileDescriptor& folder) {
    FileDescriptor file;
    try {
        file = files.openBeneath(folder.get(), ServerIdentity::kFileName, O_RDONLY);
    } catch (const FileSystemError& e) {
        // Only a missing file means that there is no identity yet. Another failure, such as a
        // denied access, must not lead to replacing one that exists.
        if (e.code() == ENOENT) return std::nullopt;
        throw;
    }
    const struct stat status = files.status(file);
    if (!S_ISREG(status.st_mode)) return std::string();  // not a file of ours: definitely invalid
    // 077 covers all group and other bits: 0600 passes, 0640 leaves 040 and is refused. This
    // throws, whereas the empty text returned for other unfit files makes loadOrCreate replace
    // them.
    if (status.st_uid != geteuid() || (status.st_mode & 077) != 0)
        throw ServerIdentityError(
            "The server's encryption identity file must belong to this user and be readable by no one else.");
    if (static_cast<uint64_t>(status.st_size) > kMaxIdentityFileBytes) return std::string();
    // One byte more than the size, so the loop ends on a read of nothing: of a 1000-byte file,
    // 1000 bytes arrive and the next read gives 0. The resize below drops the spare byte.
    std::string text(static_cast<size_t>(status.st_size) + 1, '\0');
    size_t total = 0;
    while (total < text.size()) {
        const size_t n = files.read(file, std::span(reinterpret_cast<uint8_t*>(text.data()) + total,
                                                    text.size() - total));
        if (n == 0) break;
        total += n;
    }
    text.resize(total);
    return text;
}

// Writes the identity under a temporary name, then renames it into place, so the real name never
// stands for a half-written file. The order of the steps matters.
void storeNew(FileSystem& files, IdentifierSource& identifiers, const FileDescriptor& folder,
              const ServerIdentity& identity, bool keepOld) {
    const std::string temporary = ".tls-identity-" + UUID::newFrom(identifiers).uuidString() + ".json";
    // Encoded before the file is created, so a failure here leaves no temporary file behind.
    const std::string text = encodeStored(identity);
    {
        // Created with 0600 from the start; readStored refuses anything open to group or others.
        FileDescriptor file = files.createExclusive(folder.get(), temporary, 0600);
        files.write(file, crypto::bytesOf(text));
        // The contents must be on disk before the rename makes them the identity.
        files.sync(file);
    }
    // Keeps the unusable old file under the backup name, replacing an earlier backup.
    if (keepOld) files.renameReplacing(folder.get(), ServerIdentity::kFileName, ServerIdentity::kBackupName);
    files.renameReplacing(folder.get(), temporary, ServerIdentity::kFileName);
    // Renames are changes to the folder, so it is synced as well for them to survive a crash.
    files.sync(folder);
}

// Called by OpenSSL when a client offers ALPN protocols. Without http/1.1 among them the handshake
// ends with an alert. The list is static because out may point into it after the return.
int selectHttp11(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
                 unsigned int inLength, void*) {
    static const unsigned char kProtocols[] = "\x08http/1.1";
    unsigned char* selected = nullptr;
    if (SSL_select_next_proto(&selected, outLength, kProtocols, sizeof kProtocols - 1, in, inLength) !=
        OPENSSL_NPN_NEGOTIATED)
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    *out = selected;
    return SSL_TLSEXT_ERR_OK;
}

} // namespace

// Builds the certificate in memory and writes nothing to disk. Every field and extension has to be
// set before X509_sign, because the signature covers them all.
ServerIdentity ServerIdentity::generate(std::string_view commonName, Date now) {
    PKeyPtr key(EVP_EC_gen("P-256"));
    X509Ptr certificate(X509_new());
    if (!key || !certificate || !X509_set_version(certificate.get(), X509_VERSION_3)) fail("could not be made");

    const auto serialBytes = crypto::randomBytes(20);
    BignumPtr serial(BN_bin2bn(serialBytes.data(), static_cast<int>(serialBytes.size()), nullptr));
    if (!serial || !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate.get())))
        fail("could not be numbered");

    // This name belongs to the certificate and is filled in place. The issuer is copied from it,
    // so both entries must be added before X509_set_issuer_name.
    X509_NAME* name = X509_get_subject_name(certificate.get());
    const std::string cn = firstCharacters(commonName, 64);
    const auto* organization = reinterpret_cast<const unsigned char*>("Pelorin Photos");
    if (!X509_NAME_add_entry_by_NID(name, NID_commonName, V_ASN1_UTF8STRING,
                                    reinterpret_cast<const unsigned char*>(cn.data()), static_cast<int>(cn.size()),
                                    -1, 0) ||
        !X509_NAME_add_entry_by_NID(name, NID_organizationName, V_ASN1_UTF8STRING, organization, -1, -1, 0) ||
        !X509_set_issuer_name(certificate.get(), name))
        fail("could not be named");

    // With now at 1700000000, validity runs from 1699913600 to 2646080000, a date in 2053 that is
    // written as GeneralizedTime.
    setTime(X509_getm_notBefore(certificate.get()), now.secondsSince1970 - kBackdate);
    setTime(X509_getm_notAfter(certificate.get()), now.secondsSince1970 + kLifetime);
    if (!X509_set_pubkey(certificate.get(), key.get())) fail("could not be made");
    addExtension(certificate.get(), NID_basic_constraints, "CA:FALSE");
    addExtension(certificate.get(), NID_key_usage, "digitalSignature");
    addExtension(certificate.get(), NID_ext_key_usage, "serverAuth");
    addExtension(certificate.get(), NID_subject_alt_name, ("DNS:" + std::string(kDNSName)).c_str());
    if (!X509_sign(certificate.get(), key.get(), EVP_sha256())) fail("could not be signed");

    ServerIdentity identity;
    unsigned char* der = nullptr;
    const int length = i2d_X509(certificate.get(), &der);
    if (length <= 0) fail("could not be encoded");
    identity.certificateDER.assign(der, der + length);
    OPENSSL_free(der);

    // No cipher is given, so the PEM text holds the key in plain form; the 0600 mode in storeNew
    // goes with that.
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || !PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr))
        fail("could not be encoded");
    char* pem = nullptr;
    // pem points into the BIO's own memory, so it is copied before the BIO is freed and must not
    // be freed itself.
    const long pemLength = BIO_get_mem_data(bio.get(), &pem);
    identity.privateKeyPEM.assign(pem, static_cast<size_t>(pemLength));
    return identity;
}

const ServerIdentity& ServerIdentity::validated() const {
    const X509Ptr certificate = readCertificate(certificateDER);
    const PKeyPtr key = readPrivateKey(privateKeyPEM);
    // EVP_PKEY_eq returns 1 only for equal keys; 0 and its negative results all count as a
    // mismatch. The certificate's key is borrowed, not owned.
    if (EVP_PKEY_eq(X509_get0_pubkey(certificate.get()), key.get()) != 1)
        fail("has a key that does not belong to its certificate");
    return *this;
}

// Three cases: a usable file is returned as it is, and commonName and now go unused; no file leads
// to a new identity; an unusable file leads to a new one with the old kept as backup. A new
// identity is returned only after it was stored, so none is served that the next start could not
// find.
ServerIdentity ServerIdentity::loadOrCreate(FileSystem& files, IdentifierSource& identifiers,
                                            const std::filesystem::path& directory, std::string_view commonName,
                                            Date now) {
    const FileDescriptor folder = openOrMakeFolder(files, directory, 0700);
    const std::optional<std::string> stored = readStored(files, folder);
    if (stored)
        if (auto identity = decodeStored(*stored)) return *identity;
    ServerIdentity identity = generate(commonName, now);
    storeNew(files, identifiers, folder, identity, stored.has_value());
    return identity;
}

// The caller owns the returned context. OpenSSL takes its own references to certificate and key,
// so the local ones may end here.
ssl_ctx_st* ServerIdentity::makeTlsContext() const {
    const X509Ptr certificate = readCertificate(certificateDER);
    const PKeyPtr key = readPrivateKey(privateKeyPEM);
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) fail("could not be used for TLS");
    if (!SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) || SSL_CTX_use_certificate(ctx, certificate.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
        // ctx is a raw pointer and fail throws, so it must be freed first.
        SSL_CTX_free(ctx);
        fail("could not be used for TLS");
    }
    SSL_CTX_set_alpn_select_cb(ctx, selectHttp11, nullptr);
    return ctx;
}

} // namespace pelorin
