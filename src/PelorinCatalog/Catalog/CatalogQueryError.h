#pragma once
// A page or lookup request that the catalog refuses before reading anything.
// No sentence of its own: callers turn the cases into their own answers.

#include "PelorinCore/Foundation/Error.h"

namespace pelorin {

class CatalogQueryError : public Error {
public:
    enum class Kind { invalidLimit, invalidCursor, invalidQuery };
    explicit CatalogQueryError(Kind kind) : Error(name(kind)), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    static const char* name(Kind kind) {
        switch (kind) {
        case Kind::invalidLimit: return "CatalogQueryError.invalidLimit";
        case Kind::invalidCursor: return "CatalogQueryError.invalidCursor";
        case Kind::invalidQuery: return "CatalogQueryError.invalidQuery";
        }
        return "CatalogQueryError";
    }
    Kind kind_;
};

/// A catalog file whose schema is not one this program writes (an unknown
/// migration, or tables, indexes or triggers that our migrations did not make).
/// Such a file may come from outside and is not opened.
class CatalogSchemaError : public Error {
public:
    explicit CatalogSchemaError(const std::string& detail)
        : Error("The catalog file has a schema this program does not recognise: " + detail) {}
};

} // namespace pelorin
