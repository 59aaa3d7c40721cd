#pragma once
// JSON coding of Page<T>. Include from sources only (pulls in the JSON library).

#include "PelorinCore/Coding/JSONCoding.h"
#include "PelorinCore/Coding/Page.h"

namespace pelorin {

template <class T>
struct JsonCoding<Page<T>> {
    static void encode(Json& out, const Page<T>& value) {
        JsonObjectWriter w(out);
        w.required("items", value.items);
        w.optional("nextCursor", value.nextCursor);
    }
    static Page<T> decode(const JsonReader& in) {
        in.requireObject();
        Page<T> p;
        p.items = in.required<std::vector<T>>("items");
        p.nextCursor = in.optional<std::string>("nextCursor");
        return p;
    }
};

} // namespace pelorin
