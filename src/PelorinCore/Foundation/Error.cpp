/*
 * Builds the sentence that a DecodingError carries, from the kind of failure, the path and the
 * description.
 */
#include "PelorinCore/Foundation/Error.h"

namespace pelorin {

std::string DecodingError::describe(Kind kind, const std::string& path, const std::string& description) {
    const char* label = "";
    switch (kind) {
    case Kind::keyNotFound: label = "Missing member"; break;
    case Kind::valueNotFound: label = "Missing value"; break;
    case Kind::typeMismatch: label = "Type mismatch"; break;
    case Kind::dataCorrupted: label = "Invalid data"; break;
    }
    // An empty path means the outermost value, giving for example "Missing value at <root>"; the
    // colon appears just with a description.
    std::string text = std::string(label) + " at " + (path.empty() ? "<root>" : path);
    if (!description.empty()) text += ": " + description;
    return text;
}

} // namespace pelorin
