#pragma once
// The failures of pairing and of signed requests, and of the cipher that
// seals a device key. The server turns each into one fixed HTTP answer, so
// the sentences here are for logs and tests, never for a peer.
// Immutable; safe to copy between threads.

#include "PelorinCore/Foundation/Error.h"

namespace pelorin {

class PairingError : public Error {
public:
    enum class Kind { malformed, expired, clockSkew, badProof, unknownDevice, badSignature, insecureInvite };
    explicit PairingError(Kind kind) : Error(describe(kind)), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    static std::string describe(Kind kind);
    Kind kind_;
};

/// The sealing cipher refused its input: a sealed box shorter than its nonce
/// and tag, or one that does not authenticate under the key.
class CipherError : public Error {
public:
    enum class Kind { incorrectParameterSize, authenticationFailure };
    explicit CipherError(Kind kind)
        : Error(kind == Kind::incorrectParameterSize ? "The sealed data is too short."
                                                     : "The sealed data could not be authenticated."),
          kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

} // namespace pelorin
