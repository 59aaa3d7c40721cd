#pragma once
// "--ai-studio-preview <path>": the local AI screen drawn once at 1040 × 760
// into a PNG file at the path, after which the process ends (status 0, or 1
// after a "PRIVATE_PREVIEW_FAIL: " line on standard error). Only the first
// occurrence of the flag counts, and the argument after it is the path even
// when it looks like another flag; the flag given last does nothing.
//
// The screen is built over a second central state, never started, on the
// launch's own throw-away environment, so nothing reaches the user's
// settings. The file is written through the file layer, replacing what is
// there. Main thread only.

#include <optional>
#include <string>
#include <vector>

namespace pelorin {

struct AppEnvironment;

namespace AIStudioPreview {

inline constexpr int width = 1040;
inline constexpr int height = 760;
inline constexpr const char* failurePrefix = "PRIVATE_PREVIEW_FAIL: ";

/// The index of the output path in `arguments` (program name first), when
/// the flag is present and something follows it.
std::optional<size_t> outputIndex(const std::vector<std::string>& arguments);

/// Draws the screen and writes the file; returns the exit status, having
/// written the failure line when it is 1.
int run(const AppEnvironment& environment, const std::string& output);

} // namespace AIStudioPreview
} // namespace pelorin
