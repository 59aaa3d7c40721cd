#pragma once
// Decoding of the `record` texts of the catalog's tables. A catalog on a drive
// is outside input: a text longer than Catalog::kMaxRecordBytes is refused
// before it is parsed, and the shared decoder caps its nesting.
//
// Pure functions without state; any thread.

#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCore/Foundation/Error.h"
#include "PelorinCore/Coding/JSONCoding.h"

#include <string>
#include <string_view>

namespace pelorin {

/// Throws DecodingError (dataCorrupted) for a text longer than the cap.
inline void requireStoredRecordSize(std::string_view text) {
    if (text.size() > Catalog::kMaxRecordBytes)
        throw DecodingError(DecodingError::Kind::dataCorrupted, "record",
                            "A stored record of " + std::to_string(text.size()) + " bytes is longer than " +
                                std::to_string(Catalog::kMaxRecordBytes) + ".");
}

/// The stored record decoded with the shared decoder, after the size check.
template <class T>
T decodeStoredRecord(std::string_view text) {
    requireStoredRecordSize(text);
    return JSONDecoder::pelorin().decode<T>(text);
}

} // namespace pelorin
