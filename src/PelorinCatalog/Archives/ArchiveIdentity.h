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
    /// What an `invalidIdentity` refused, which the screens tell apart: a
    /// request this program should never make (a limit out of range, a
    /// relative path, a blank name), the identity marker, a file that is a
    /// link or not a plain file, a file larger than the read allows, or a
    /// path that no archive file may have. Other kinds carry `request`.
    enum class Cause { request, marker, notPlainFile, tooLarge, refusedPath };
    explicit ArchiveIdentityError(Kind kind, Cause cause = Cause::request)
        : Error(name(kind)), kind_(kind), cause_(cause) {}
    Kind kind() const { return kind_; }
    Cause cause() const { return cause_; }
    static std::string name(Kind kind);

private:
    Kind kind_;
    Cause cause_;
};

} // namespace pelorin
