#pragma once
// A folder picker for screen tests: it answers from a script instead of a
// dialog and records what it was asked.

#include "App/Views/Components/FolderPicker.h"

#include <QString>

#include <deque>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

namespace pelorin::test {

/// Answers each call with the next scripted folder (nothing: cancelled, as
/// is every call once the script is used up) and records the prompt and
/// message of each call.
class ScriptedFolderPicker final : public FolderPicker {
public:
    std::deque<std::optional<std::filesystem::path>> answers;
    std::vector<std::pair<QString, QString>> asked; ///< prompt, message

    std::optional<std::filesystem::path> chooseFolder(const QString& prompt, const QString& message) override {
        asked.emplace_back(prompt, message);
        if (answers.empty()) return std::nullopt;
        auto answer = answers.front();
        answers.pop_front();
        return answer;
    }
};

} // namespace pelorin::test
