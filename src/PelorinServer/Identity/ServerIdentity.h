#pragma once
// The server's one long-lived TLS identity: a P-256 key and a self-signed
// certificate for it. Phones trust the server only through the certificate's
// pin, so the identity must survive restarts: it is kept in
// "tls-identity.json" in an identity folder and replaced only when that file
// is missing or definitely not an identity.
//
// The identity file holds the private key: it is created 0600 in a folder
// created 0700, synced and renamed into place, and refused on load unless it
// belongs to this user and no one else may read it. A file that cannot be
// read (as opposed to one that reads as garbage) is an error, never a reason
// to make a new identity and with it a new pin.
//
// A plain value; every member is thread-safe. `loadOrCreate` is called one
// call at a time per folder (no lock against a second process).

#include "PelorinCore/Foundation/Date.h"
#include "PelorinCore/Foundation/Error.h"
#include "PelorinCore/Pairing/CertificatePin.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct ssl_ctx_st;

namespace pelorin {

class FileSystem;
class IdentifierSource;

/// The identity could not be made, read, stored or used for TLS.
class ServerIdentityError : public Error {
public:
    using Error::Error;
};

struct ServerIdentity {
    static constexpr std::string_view kFileName = "tls-identity.json";
    /// Where a definitely invalid file is kept when a new identity replaces it.
    static constexpr std::string_view kBackupName = "tls-identity.json.bak";
    /// The subjectAltName of every certificate made here; phones never check it.
    static constexpr std::string_view kDNSName = "pelorin-photos.local";

    std::vector<uint8_t> certificateDER;
    /// PKCS#8 PEM of the P-256 private key.
    std::string privateKeyPEM;

    CertificatePin pin() const { return CertificatePin::fromCertificateDER(certificateDER); }

    /// A new key and certificate: commonName cut to 64 characters, valid from
    /// a day before `now` for 10,950 days. Throws ServerIdentityError.
    static ServerIdentity generate(std::string_view commonName, Date now);

    /// The identity stored in `directory` (made with missing parents, 0700),
    /// or a new one stored there when the file is missing or definitely
    /// invalid (the invalid file is kept as `kBackupName`). Throws
    /// ServerIdentityError for a file owned by someone else or readable by
    /// others, and FileSystemError for any read or write failure.
    static ServerIdentity loadOrCreate(FileSystem& files, IdentifierSource& identifiers,
                                       const std::filesystem::path& directory, std::string_view commonName, Date now);

    /// The identity unchanged when the key is a P-256 key matching the
    /// certificate; ServerIdentityError otherwise.
    const ServerIdentity& validated() const;

    /// A new server context: this certificate and key, TLS 1.3 at least, ALPN
    /// "http/1.1". The caller owns the returned reference (SSL_CTX_free).
    /// Throws ServerIdentityError.
    ssl_ctx_st* makeTlsContext() const;

    friend bool operator==(const ServerIdentity&, const ServerIdentity&) = default;
};

} // namespace pelorin
