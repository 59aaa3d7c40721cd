#pragma once
// The one failure of the room-scan records and of the stores built on them: a
// scan, draft or memory that breaks a rule, an oversized scan file, or a path
// that would leave the memory folder. It says nothing about which rule broke.
// Immutable; safe to copy between threads.

#include "PelorinCore/Foundation/Error.h"

namespace pelorin {

class SpatialScanError : public Error {
public:
    enum class Kind { invalidScan };
    explicit SpatialScanError(Kind kind = Kind::invalidScan) : Error("The room scan is not valid."), kind_(kind) {}
    Kind kind() const { return kind_; }
    friend bool operator==(const SpatialScanError& a, const SpatialScanError& b) { return a.kind_ == b.kind_; }

private:
    Kind kind_;
};

} // namespace pelorin
