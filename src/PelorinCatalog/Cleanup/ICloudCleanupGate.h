#pragma once
// Whether Free Up iCloud Space is offered at all: only when the user opted in
// (in the settings or at launch), never while the kill switch is set, and
// never while the program runs as a check against a real library. Pure; any
// thread.

#include <string_view>

namespace pelorin {

class SettingsStore;

struct ICloudCleanupGate {
    /// Bool: the user has opted in.
    static constexpr std::string_view enableKey = "enableICloudCleanup";
    /// Bool: the kill switch; when true the cleanup is never offered.
    static constexpr std::string_view disableKey = "disableICloudCleanup";

    static bool isEnabled(bool optedIn, bool killSwitch, bool realLibraryQA) {
        return optedIn && !killSwitch && !realLibraryQA;
    }
    /// Reads both keys from `defaults` (a launch opt-in stands for the
    /// stored one); missing and non-Boolean values count as false.
    static bool isEnabled(const SettingsStore& defaults, bool realLibraryQA, bool launchOptIn);
};

} // namespace pelorin
