#pragma once
// The identity of one destination archive: the photo library it belongs to and
// the destination itself. A plain value; copy freely between threads.

#include "PelorinCore/Foundation/Error.h"
#include "PelorinCore/Coding/JSONCodingFwd.h"
#include "PelorinCore/Foundation/UUID.h"

#include <string>

namespace pelorin {

struct ArchiveIdentity {
    UUID sourceLibraryID;
    UUID destinationID;

    friend bool operator==(const ArchiveIdentity&, const ArchiveIdentity&) = default;
};

template <>
struct JsonCoding<ArchiveIdentity> {
    static void encode(Json& out, const ArchiveIdentity& value);
    static ArchiveIdentity decode(const JsonReader& in);
};

/// Failures of archive identities and roots. No sentence of its own: the
/// storage screens describe these cases.
class ArchiveIdentityError : public Error {
public:
    enum class Kind { mismatch, invalidIdentity, writerBusy, rootChanged, readOnlyLease };
    explicit ArchiveIdentityError(Kind kind) : Error(name(kind)), kind_(kind) {}
    Kind kind() const { return kind_; }
    static std::string name(Kind kind);

private:
    Kind kind_;
};

} // namespace pelorin
