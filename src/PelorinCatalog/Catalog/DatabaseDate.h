#pragma once
// The catalog's DATETIME column form: "yyyy-MM-dd HH:mm:ss.SSS" in UTC, so
// that text order is time order. Pure functions; thread-safe.

#include "PelorinCore/Foundation/Date.h"

#include <optional>
#include <string>
#include <string_view>

namespace pelorin::databaseDate {

/// The column text of `date`, truncated to the millisecond (towards the past,
/// so two instants keep their order).
std::string text(Date date);
/// Reads the column text back; nothing for any other text.
std::optional<Date> parse(std::string_view text);

} // namespace pelorin::databaseDate
