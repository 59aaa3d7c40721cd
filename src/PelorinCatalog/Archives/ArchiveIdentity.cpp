/*
 * Stores an archive identity as a JSON object with two UUID members, and gives each error kind its
 * fixed text. Encoding and decoding must use the same keys, or stored identities can no longer be
 * read.
 */
#include "PelorinCatalog/Archives/ArchiveIdentity.h"

#include "PelorinCore/Coding/JSONCoding.h"

namespace pelorin {

void JsonCoding<ArchiveIdentity>::encode(Json& out, const ArchiveIdentity& value) {
    JsonObjectWriter w(out);
    w.required("sourceLibraryID", value.sourceLibraryID);
    w.required("destinationID", value.destinationID);
}

ArchiveIdentity JsonCoding<ArchiveIdentity>::decode(const JsonReader& in) {
    in.requireObject();
    return ArchiveIdentity{in.required<UUID>("sourceLibraryID"), in.required<UUID>("destinationID")};
}

std::string ArchiveIdentityError::name(Kind kind) {
    switch (kind) {
    case Kind::mismatch: return "ArchiveIdentityError.mismatch";
    case Kind::invalidIdentity: return "ArchiveIdentityError.invalidIdentity";
    case Kind::writerBusy: return "ArchiveIdentityError.writerBusy";
    case Kind::rootChanged: return "ArchiveIdentityError.rootChanged";
    case Kind::readOnlyLease: return "ArchiveIdentityError.readOnlyLease";
    }
    // Reached only by a value outside the enumeration; having no `default` lets compilers warn
    // about a kind left out above.
    return "ArchiveIdentityError";
}

} // namespace pelorin
