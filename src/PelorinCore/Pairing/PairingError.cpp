/*
 * Gives each kind of pairing failure its fixed sentence, which the constructor hands to the base
 * class.
 */
#include "PelorinCore/Pairing/PairingError.h"

namespace pelorin {

std::string PairingError::describe(Kind kind) {
    switch (kind) {
    case Kind::malformed: return "The pairing data is malformed.";
    case Kind::expired: return "The pairing invite has expired.";
    case Kind::clockSkew: return "The request's time is outside the accepted window.";
    case Kind::badProof: return "The pairing proof does not match.";
    case Kind::unknownDevice: return "The device is not paired.";
    case Kind::badSignature: return "The request signature does not match.";
    case Kind::insecureInvite: return "The pairing invite carries no certificate pin.";
    }
    // Reached only for a value outside the enumerators. The switch has no default, so compilers
    // can warn about a kind without a sentence.
    return "Pairing failed.";
}

} // namespace pelorin
