/*
 * Writes library totals to a JSON object and reads them back; encode and decode each spell out the
 * keys, so a renamed key must change in both.
 */
#include "PelorinCore/Records/LibraryStats.h"

#include "PelorinCore/Coding/JSONCoding.h"

namespace pelorin {

void JsonCoding<LibraryStats>::encode(Json& out, const LibraryStats& value) {
    JsonObjectWriter w(out);
    w.required("photos", value.photos);
    w.required("videos", value.videos);
    w.required("bytes", value.bytes);
    w.optional("oldest", value.oldest);
    w.optional("newest", value.newest);
    w.optional("lastBackup", value.lastBackup);
}

LibraryStats JsonCoding<LibraryStats>::decode(const JsonReader& in) {
    // The counts are read as required and the three dates as optional, matching how encode writes
    // them.
    in.requireObject();
    LibraryStats s;
    s.photos = in.required<int64_t>("photos");
    s.videos = in.required<int64_t>("videos");
    s.bytes = in.required<int64_t>("bytes");
    s.oldest = in.optional<Date>("oldest");
    s.newest = in.optional<Date>("newest");
    s.lastBackup = in.optional<Date>("lastBackup");
    return s;
}

} // namespace pelorin
