#pragma once
// The copy job of one library item in a folder copy: how far its copy has
// come, how often it failed and when it may be tried again. A plain value;
// copy freely between threads.

#include "PelorinCore/Foundation/Date.h"
#include "PelorinCore/Coding/JSONCodingFwd.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelorin {

/// Stored and sent as its raw text, the case name; any other text fails decoding.
enum class ExportState { pending, downloading, verified, failed, skipped };

inline constexpr std::array<ExportState, 5> allExportStates{ExportState::pending, ExportState::downloading,
                                                            ExportState::verified, ExportState::failed,
                                                            ExportState::skipped};

std::string_view rawValue(ExportState state);
/// The case whose raw text equals `text` exactly.
std::optional<ExportState> exportStateFromRawValue(std::string_view text);

struct ExportJob {
    std::string assetID;
    ExportState state = ExportState::pending;
    /// Failed attempts since the job was last reset.
    int64_t attempts = 0;
    std::optional<std::string> lastError;
    /// Earliest time a failed job is due again; absent means due now.
    std::optional<Date> nextAttemptAt;

    friend bool operator==(const ExportJob&, const ExportJob&) = default;
};

template <>
struct JsonCoding<ExportState> {
    static void encode(Json& out, ExportState value);
    static ExportState decode(const JsonReader& in);
};

template <>
struct JsonCoding<ExportJob> {
    static void encode(Json& out, const ExportJob& value);
    static ExportJob decode(const JsonReader& in);
};

} // namespace pelorin

template <>
struct std::hash<pelorin::ExportJob> {
    size_t operator()(const pelorin::ExportJob& v) const noexcept;
};
