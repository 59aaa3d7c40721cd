#pragma once
// Records through their stored form, for the coding tests of every executable.

#include "PelorinCore/Coding/JSONCoding.h"

#include <string>
#include <string_view>

namespace pelorin::test {

/// `value` as the shared encoder writes it.
template <class T>
std::string encoded(const T& value) {
    return JSONEncoder::pelorin().encode(value);
}

/// `text` read as a T by the shared decoder; throws DecodingError.
template <class T>
T decoded(std::string_view text) {
    return JSONDecoder::pelorin().decode<T>(text);
}

} // namespace pelorin::test
