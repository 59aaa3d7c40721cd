#include "PelorinCore/Records/YearCount.h"

#include "PelorinCore/Coding/JSONCoding.h"

namespace pelorin {

void JsonCoding<YearCount>::encode(Json& out, const YearCount& value) {
    JsonObjectWriter w(out);
    w.required("year", value.year);
    w.required("count", value.count);
}

YearCount JsonCoding<YearCount>::decode(const JsonReader& in) {
    in.requireObject();
    return YearCount{in.required<int64_t>("year"), in.required<int64_t>("count")};
}

} // namespace pelorin
