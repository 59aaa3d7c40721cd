#pragma once
// The spatial image matcher's own failures. They carry no message of their
// own beyond a fixed sentence; two compare equal when their kinds do.
// Immutable; safe to copy between threads.

#include "PelorinCore/Foundation/Error.h"

namespace pelorin {

class SpatialImageError : public Error {
public:
    enum class Kind { invalidImage, lowTexture, referenceLimit, invalidIdentifier };
    explicit SpatialImageError(Kind kind) : Error(sentence(kind)), kind_(kind) {}
    Kind kind() const { return kind_; }
    friend bool operator==(const SpatialImageError& a, const SpatialImageError& b) { return a.kind_ == b.kind_; }

private:
    static const char* sentence(Kind kind) {
        switch (kind) {
        case Kind::invalidImage: return "The picture could not be read.";
        case Kind::lowTexture: return "The picture has too little detail to match.";
        case Kind::referenceLimit: return "No more reference pictures can be added.";
        case Kind::invalidIdentifier: return "A reference picture needs an identifier and a room.";
        }
        return "The picture could not be matched.";
    }
    Kind kind_;
};

} // namespace pelorin
