#pragma once
// The time-left text of a running backup ("1 minute", "2 hours, 5 minutes",
// "3 days, 4 hours"), spelled out in the user's language by ICU's measure
// formats. Pure; safe on any thread.

#include <QString>

#include <string_view>

namespace pelorin {

/// `seconds` shown in at most two whole units with full unit names: days and
/// hours from one day, hours and minutes from one hour, otherwise minutes;
/// never less than one minute. `locale` is an ICU locale identifier
/// ("en_US"). "a while" when ICU gives no text.
QString durationText(double seconds, std::string_view locale);

} // namespace pelorin
