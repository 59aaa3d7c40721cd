#pragma once
// A controller over a scripted worker: every request is recorded and waits
// until the test answers it, so a test can pause, rebind or unload at any
// point of a flow. Main thread only.

#include "App/Services/LocalAIController.h"
#include "App/Services/LocalAIError.h"
#include "Platform/Settings/SettingsStore.h"
#include "QtTestSupport.h"
#include "TestSupport.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace pelorin::test {

struct ScriptedRequest {
    std::string name;
    Json params;
    LocalAIRequesting::Completion done;
};

class ScriptedWorker final : public LocalAIRequesting {
public:
    ScriptedWorker(std::shared_ptr<QueuedReceiver> receiver, std::vector<int>& released)
        : receiver_(std::move(receiver)), released_(released) {}
    /// Notes how often it was stopped when it is released.
    ~ScriptedWorker() override { released_.push_back(stops); }
    bool isRunning() const override { return running; }
    void stop() override {
        ++stops;
        running = false;
        // The process ends; what was in flight is never answered.
        waiting.clear();
    }
    void request(const std::string& name, const Json& params, Completion done) override {
        running = true;
        sent.push_back(name);
        waiting.push_back({name, params, std::move(done)});
    }
    /// Answers the oldest waiting request (through the queue, as a real
    /// worker's reply arrives).
    ScriptedRequest answer(Json reply = Json::object(), std::string_view name = {}) {
        ScriptedRequest request = take(name);
        receiver_->post([done = request.done, reply] { done(reply, nullptr); });
        return request;
    }
    ScriptedRequest fail(const std::string& message, std::string_view name = {}) {
        ScriptedRequest request = take(name);
        receiver_->post([done = request.done, message] {
            done(Json(), std::make_exception_ptr(LocalAIError(LocalAIError::kWorkerFailed, message)));
        });
        return request;
    }
    /// The oldest waiting request, or the oldest of that name.
    ScriptedRequest take(std::string_view name = {}) {
        const auto found = std::find_if(waiting.begin(), waiting.end(),
                                        [&](const ScriptedRequest& r) { return name.empty() || r.name == name; });
        EXPECT_NE(found, waiting.end()) << name;
        if (found == waiting.end()) return {};
        ScriptedRequest request = std::move(*found);
        waiting.erase(found);
        return request;
    }

    bool running = false;
    int stops = 0;
    std::vector<std::string> sent;
    std::deque<ScriptedRequest> waiting;

private:
    std::shared_ptr<QueuedReceiver> receiver_;
    std::vector<int>& released_;
};

/// A controller with scripted workers, an injected memory size and
/// thumbnails named after the items.
struct ScriptedLocalAI {
    explicit ScriptedLocalAI(std::uint64_t memory = std::uint64_t(16) << 30) : memoryBytes(memory) {}

    TempDir dir;
    SettingsStore settings{systemFiles(), systemIdentifiers(), dir.path() / "settings.json"};
    std::uint64_t memoryBytes;
    std::vector<ScriptedWorker*> workers;
    std::vector<int> released;  ///< the stop count of each released worker
    std::vector<LocalAIWorker::Locations> locations;
    std::unique_ptr<LocalAIController> controller;
    /// Replaces the thumbnails named after the items when set before `make`.
    std::function<std::filesystem::path(const LibraryLayout&, const AssetRecord&)> thumbnail;

    LocalAIController& make() {
        LocalAIController::Environment environment;
        environment.resources = "/opt/pelorin";
        environment.store = "/models";
        environment.physicalMemory = [this] { return memoryBytes; };
        environment.thumbnail = [](const LibraryLayout& layout, const AssetRecord& asset) {
            if (asset.id.starts_with("broken")) throw std::runtime_error("No thumbnail for " + asset.id + ".");
            return layout.root() / ".pelorin/thumbnails/1600" / (asset.id + ".jpg");
        };
        if (thumbnail) environment.thumbnail = thumbnail;
        environment.makeWorker = [this](LocalAIWorker::Locations where, std::shared_ptr<QueuedReceiver> receiver) {
            auto worker = std::make_unique<ScriptedWorker>(std::move(receiver), released);
            workers.push_back(worker.get());
            locations.push_back(std::move(where));
            return worker;
        };
        controller = std::make_unique<LocalAIController>(settings, std::move(environment));
        return *controller;
    }
    ScriptedWorker& worker() { return *workers.back(); }
    /// Runs the event loop until the current worker holds `count` waiting
    /// requests.
    bool waitForRequests(std::size_t count) {
        return processUntil([&] { return !workers.empty() && worker().waiting.size() >= count; });
    }
};

} // namespace pelorin::test
