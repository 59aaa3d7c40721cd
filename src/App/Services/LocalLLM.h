#pragma once
// A local language-model endpoint the on-device analysis may use, and the
// kinds of local model servers it knows. A plain value; any thread.

#include "App/Model/AppSettings.h"

#include <string>

namespace pelorin {

/// A local language-model endpoint.
struct LocalLLM {
    using Provider = LLMProvider;
    std::string baseURL;
    std::string model;
    /// `pelorin::defaultBaseURL`: loopback, port 11434 (ollama) or 1234
    /// (lmStudio), path "/v1".
    static std::string defaultBaseURL(Provider provider) { return std::string(pelorin::defaultBaseURL(provider)); }
    friend bool operator==(const LocalLLM&, const LocalLLM&) = default;
};

} // namespace pelorin
