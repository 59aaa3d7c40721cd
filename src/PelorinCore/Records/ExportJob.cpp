/*
 * Turns job states into text and back, and codes and hashes whole jobs. rawValue() is the single
 * source of the state names: the reverse lookup searches through it, and JSON coding uses both
 * functions, so the directions cannot disagree on a spelling.
 */
#include "PelorinCore/Records/ExportJob.h"

#include "PelorinCore/Coding/JSONCoding.h"
#include "PelorinCore/Coding/ValueEquality.h"

namespace pelorin {

std::string_view rawValue(ExportState state) {
    switch (state) {
    case ExportState::pending: return "pending";
    case ExportState::downloading: return "downloading";
    case ExportState::verified: return "verified";
    case ExportState::failed: return "failed";
    case ExportState::skipped: return "skipped";
    }
    // Reached only by a value outside the enumerators, such as one made by a cast.
    return "pending";
}

std::optional<ExportState> exportStateFromRawValue(std::string_view text) {
    // Tries the states listed in allExportStates, so a new state must be added there as well as to
    // the switch; otherwise it could be written but not read back. Matching is exact: "Failed"
    // finds nothing.
    for (const ExportState s : allExportStates)
        if (rawValue(s) == text) return s;
    return std::nullopt;
}

void JsonCoding<ExportState>::encode(Json& out, ExportState value) {
    RawValueCoding<ExportState, rawValue, exportStateFromRawValue>::encode(out, value);
}

ExportState JsonCoding<ExportState>::decode(const JsonReader& in) {
    return RawValueCoding<ExportState, rawValue, exportStateFromRawValue>::decode(in);
}

void JsonCoding<ExportJob>::encode(Json& out, const ExportJob& value) {
    JsonObjectWriter w(out);
    w.required("assetID", value.assetID);
    w.required("state", value.state);
    w.required("attempts", value.attempts);
    w.optional("lastError", value.lastError);
    w.optional("nextAttemptAt", value.nextAttemptAt);
}

ExportJob JsonCoding<ExportJob>::decode(const JsonReader& in) {
    in.requireObject();
    ExportJob job;
    job.assetID = in.required<std::string>("assetID");
    job.state = in.required<ExportState>("state");
    job.attempts = in.required<int64_t>("attempts");
    job.lastError = in.optional<std::string>("lastError");
    job.nextAttemptAt = in.optional<Date>("nextAttemptAt");
    return job;
}

} // namespace pelorin

size_t std::hash<pelorin::ExportJob>::operator()(const pelorin::ExportJob& v) const noexcept {
    pelorin::Hasher h;
    h.add(v.assetID);
    // Uses the enumerator's number, from 0 for pending to 4 for skipped. Reordering the states
    // changes the hashes, so they should not be stored.
    h.add(static_cast<uint64_t>(v.state));
    h.add(v.attempts);
    h.add(v.lastError);
    h.add(v.nextAttemptAt);
    return h.value();
}
