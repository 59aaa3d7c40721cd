// pelorin-ai-worker: the local AI worker process. It reads one JSON request
// per line on standard input, {"id": n, "request": name, "params": {...}},
// and writes one JSON reply per line on standard output, {"id": n, "reply":
// {...}} or {"id": n, "error": text}, each carrying the request's id.
//
// Index requests (slow: text reading and face detection) run one at a time
// on a thread of their own, so queries answer while an item is being
// indexed; replies may therefore come back out of order. The worker ends when
// its standard input closes, after the index requests already read.
//
// Options: --index FILE (the library's ai-vectors.sqlite; required),
// --store DIR and --server FILE (the models folder and the model server,
// unused here), --cascades DIR and --tessdata DIR (where the classifier's
// files are; Debian's folders by default).

#include "PelorinMedia/Vision/LocalVision.h"
#include "Platform/Files/FileWrites.h"
#include "Platform/Files/PosixFileSystem.h"
#include "Tools/AIWorker/VectorIndex.h"
#include "Tools/AIWorker/WorkerRequests.h"
#include "Tools/CommandLine.h"

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace {

using nlohmann::json;
using namespace pelorin;

/// A request line longer than this is no request of the controller.
constexpr std::size_t kMaxLine = 1 << 20;

class Replies {
public:
    void send(const json& id, const json& reply) { write({{"id", id}, {"reply", reply}}); }
    void fail(const json& id, const std::string& error) { write({{"id", id}, {"error", error}}); }

private:
    void write(const json& line) {
        const std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
        std::lock_guard guard(mutex_);
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
    }
    std::mutex mutex_;
};

struct Options {
    std::filesystem::path index;
    PackFolders packs;
};

constexpr const char* kUsage =
    "usage: pelorin-ai-worker --index FILE [--store DIR] [--server FILE] [--cascades DIR] [--tessdata DIR]";

std::variant<Options, std::string> parse(const std::vector<std::string>& arguments) {
    Options options;
    for (size_t i = 0; i < arguments.size(); i += 2) {
        const std::string& flag = arguments[i];
        if (flag != "--index" && flag != "--cascades" && flag != "--tessdata" && flag != "--store" &&
            flag != "--server")
            return "The option " + flag + " is not known.";
        if (i + 1 == arguments.size()) return "The option " + flag + " needs a value.";
        const std::string& value = arguments[i + 1];
        if (flag == "--index") options.index = value;
        else if (flag == "--cascades") options.packs.cascades = value;
        else if (flag == "--tessdata") options.packs.tessdata = value;
    }
    if (options.index.empty()) return std::string("The index file (--index) is missing.");
    return options;
}

class Worker {
public:
    explicit Worker(Options options) : options_(std::move(options)) {
        vision_ = std::make_unique<LocalVision>(LocalVision::Models{options_.packs.cascades, options_.packs.tessdata});
        try {
            if (const auto folder = options_.index.parent_path(); !folder.empty()) {
                PosixFileSystem files;
                openOrMakeFolder(files, folder, 0700);
            }
            index_ = std::make_unique<VectorIndex>(options_.index);
        } catch (const std::exception& error) {
            openError_ = std::string("The AI index could not be opened: ") + error.what();
        }
        indexer_ = std::thread([this] { indexLoop(); });
    }

    ~Worker() {
        {
            std::lock_guard guard(mutex_);
            closing_ = true;
        }
        wake_.notify_all();
        indexer_.join();
    }

    void handle(const std::string& line) {
        json request;
        try {
            request = json::parse(line);
        } catch (const json::exception&) {
            return;  // no id to answer to
        }
        if (!request.is_object() || !request.contains("id")) return;
        const json id = request["id"];
        const json params = request.value("params", json::object());
        const std::string name = request.value("request", "");
        try {
            if (name == "install") return replies_.send(id, WorkerRequests::install(params, options_.packs));
            if (!index_) return replies_.fail(id, openError_);
            if (name == "index") {
                std::lock_guard guard(mutex_);
                pending_.push_back({id, params});
                wake_.notify_all();
                return;
            }
            std::lock_guard guard(indexMutex_);
            replies_.send(id, WorkerRequests::answer(name, params, *index_));
        } catch (const std::exception& error) {
            replies_.fail(id, error.what());
        }
    }

private:
    struct Job {
        json id;
        json params;
    };

    void indexLoop() {
        for (;;) {
            Job job;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return closing_ || !pending_.empty(); });
                if (pending_.empty()) return;
                job = std::move(pending_.front());
                pending_.pop_front();
            }
            try {
                {
                    std::lock_guard guard(indexMutex_);
                    if (WorkerRequests::refreshStored(job.params, *index_)) {
                        replies_.send(job.id, {{"stored", false}});
                        continue;
                    }
                }
                VectorIndexEntry item = WorkerRequests::describeItem(job.params, *vision_);
                std::lock_guard guard(indexMutex_);
                index_->put(std::move(item));
                replies_.send(job.id, {{"stored", true}});
            } catch (const std::exception& error) {
                replies_.fail(job.id, error.what());
            }
        }
    }

    Options options_;
    Replies replies_;
    std::unique_ptr<LocalVision> vision_;
    std::unique_ptr<VectorIndex> index_;  // guarded by indexMutex_ after construction
    std::string openError_;
    std::mutex indexMutex_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> pending_;  // guarded by mutex_
    bool closing_ = false;     // guarded by mutex_
    std::thread indexer_;
};

} // namespace

int main(int argc, char** argv) {
    // A controller that goes away closes the pipe; writing then must fail,
    // not kill the worker before it saved what it was doing.
    std::signal(SIGPIPE, SIG_IGN);
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    if (tools::asksForHelp(arguments)) return tools::printHelp(kUsage);
    const auto parsed = parse(arguments);
    if (const auto* reason = std::get_if<std::string>(&parsed))
        return tools::refuseCommandLine("pelorin-ai-worker", *reason, kUsage);
    Worker worker(std::get<Options>(parsed));
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.size() > kMaxLine) continue;
        worker.handle(line);
    }
    return 0;
}
