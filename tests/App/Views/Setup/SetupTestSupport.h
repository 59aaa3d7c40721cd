#pragma once
// Scripted stand-ins for what the first-run and setup screens reach the
// desktop through (the database probe; the picker and opener are the shared
// ones), and one program's environment around them.

#include "App/Views/Setup/SetupServices.h"
#include "ViewTestSupport.h"

#include <QApplication>
#include <QThread>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace pelorin::test {

/// A database probe whose answers the test scripts: it records the files and
/// threads it was called with, fails with the `failure` set when the call
/// began, and waits while held. Shared by the workers, so it may outlive
/// the screen and the test.
struct ScriptedProbe {
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::filesystem::path> files;
        std::vector<std::thread::id> threads;
        std::optional<std::string> failure;
        bool held = false;
        int finished = 0;
    };
    std::shared_ptr<State> state = std::make_shared<State>();

    PhotosMetadataSetupView::DatabaseProbe probe() const {
        return [state = state](const std::filesystem::path& database) {
            std::unique_lock lock(state->mutex);
            state->files.push_back(database);
            state->threads.push_back(std::this_thread::get_id());
            // The answer is the one scripted when the call began.
            const std::optional<std::string> failure = state->failure;
            state->changed.notify_all();
            state->changed.wait(lock, [&] { return !state->held; });
            ++state->finished;
            state->changed.notify_all();
            if (failure) throw std::runtime_error(*failure);
        };
    }
    void hold() {
        std::lock_guard lock(state->mutex);
        state->held = true;
    }
    void release() {
        std::lock_guard lock(state->mutex);
        state->held = false;
        state->changed.notify_all();
    }
    void failWith(std::optional<std::string> failure) {
        std::lock_guard lock(state->mutex);
        state->failure = std::move(failure);
    }
    /// Waits (without the event loop) until `count` calls have begun.
    void awaitCalls(std::size_t count) const {
        std::unique_lock lock(state->mutex);
        state->changed.wait(lock, [&] { return state->files.size() >= count; });
    }
    /// Waits (without the event loop) until `count` calls have returned.
    void awaitFinished(int count) const {
        std::unique_lock lock(state->mutex);
        state->changed.wait(lock, [&] { return state->finished >= count; });
    }
    std::size_t calls() const {
        std::lock_guard lock(state->mutex);
        return state->files.size();
    }
};

/// A program's environment with the screens' scripted services.
struct ScreenTestApp {
    TestApp app;
    ScriptedFolderPicker picker;
    RecordingFolderOpener opener;
    ScriptedProbe probe;
    std::filesystem::path photoLibraryFolder = app.home / "Pictures";

    SetupServices services() {
        return SetupServices{picker, opener, photoLibraryFolder, probe.probe()};
    }
};

} // namespace pelorin::test
