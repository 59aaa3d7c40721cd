// pelorin-ai-worker: the local AI worker process. It reads one JSON request
// per line on standard input, {"id": n, "request": name, "params": {...}},
// and writes one JSON reply per line on standard output, {"id": n, "reply":
// {...}} or {"id": n, "error": text}, each carrying the request's id.
//
// Every request line gets a reply, so the controller never waits in vain: a
// line that is not JSON, or an object without an id, is answered with an
// error for id null; a request whose "request" is not text, or whose
// "params" is not an object, with an error for its id; and a line longer
// than 1 MiB (which is never read whole) with an error for the id found at
// its start, or null.
//
// Index requests (slow: text reading and face detection) run one at a time
// on a thread of their own, and so do connections requests (the whole
// library compared with itself), over a copy of the rows taken when they
// start: searches and the other queries answer while an item is being
// indexed or connections are being found; replies may therefore come back
// out of order. Connections requests that wait while another is computed are
// answered together from the next computation, which sees every row they
// could. The worker ends when its standard input closes, after the index and
// connections requests already read.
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

/// Reads the start of a request up to its top-level "id" (which the
/// controller writes first, keys being sorted) and stops there.
class IdFinder : public nlohmann::json_sax<json> {
public:
    json id;
    bool null() override { return found(nullptr); }
    bool boolean(bool v) override { return found(v); }
    bool number_integer(number_integer_t v) override { return found(v); }
    bool number_unsigned(number_unsigned_t v) override { return found(v); }
    bool number_float(number_float_t v, const string_t&) override { return found(v); }
    bool string(string_t& v) override { return found(v); }
    bool binary(binary_t&) override { return found(nullptr); }
    bool start_object(std::size_t) override { return enter(); }
    bool end_object() override { return leave(); }
    bool start_array(std::size_t) override { return enter(); }
    bool end_array() override { return leave(); }
    bool key(string_t& k) override {
        idNext_ = depth_ == 1 && k == "id";
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    bool found(json value) {
        if (!idNext_) return true;
        id = std::move(value);
        return false;  // nothing more is needed
    }
    bool enter() {
        if (idNext_) return false;  // an id that is no scalar: none
        ++depth_;
        return true;
    }
    bool leave() {
        --depth_;
        return true;
    }
    int depth_ = 0;
    bool idNext_ = false;
};

json idAtStart(std::string_view start) {
    IdFinder finder;
    json::sax_parse(start, &finder, json::input_format_t::json, false);
    return finder.id;
}

class Replies {
public:
    void send(const json& id, const json& reply) { write({{"id", id}, {"reply", reply}}); }
    void fail(const json& id, const std::string& error) { write({{"id", id}, {"error", error}}); }
    /// A line too long to be read whole: only its id, when it comes first.
    void refuseLong(std::string_view start) {
        fail(idAtStart(start), "The request is longer than 1 MiB.");
    }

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
        connector_ = std::thread([this] { connectionsLoop(); });
    }

    ~Worker() {
        {
            std::lock_guard guard(mutex_);
            closing_ = true;
        }
        wake_.notify_all();
        indexer_.join();
        connector_.join();
    }

    void refuseLong(std::string_view start) { replies_.refuseLong(start); }

    void handle(const std::string& line) {
        json request;
        try {
            request = json::parse(line);
        } catch (const json::exception&) {
            return replies_.fail(nullptr, "The request is not JSON.");
        }
        if (!request.is_object() || !request.contains("id")) return replies_.fail(nullptr, "The request has no id.");
        const json id = request["id"];
        const auto named = request.find("request");
        if (named == request.end() || !named->is_string()) return replies_.fail(id, "The request has no name.");
        const std::string name = named->get<std::string>();
        const auto given = request.find("params");
        if (given != request.end() && !given->is_object())
            return replies_.fail(id, "The parameters must be an object.");
        const json params = given != request.end() ? *given : json::object();
        try {
            if (name == "install") return replies_.send(id, WorkerRequests::install(params, options_.packs));
            if (!index_) return replies_.fail(id, openError_);
            if (name == "index") {
                std::lock_guard guard(mutex_);
                pending_.push_back({id, params});
                wake_.notify_all();
                return;
            }
            if (name == "connections") {
                std::lock_guard guard(mutex_);
                connectionsAsked_.push_back(id);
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

    void connectionsLoop() {
        for (;;) {
            std::vector<json> asked;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return closing_ || !connectionsAsked_.empty(); });
                if (connectionsAsked_.empty()) return;
                asked.swap(connectionsAsked_);
            }
            try {
                std::vector<VectorIndexEntry> rows;
                {
                    std::lock_guard guard(indexMutex_);
                    rows = index_->entries();
                }
                const json reply = WorkerRequests::connectionsReply(
                    findConnections(rows, VectorIndex::kRelatedCosine, VectorIndex::kMinimumCluster));
                for (const json& id : asked) replies_.send(id, reply);
            } catch (const std::exception& error) {
                for (const json& id : asked) replies_.fail(id, error.what());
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
    std::deque<Job> pending_;             // guarded by mutex_
    std::vector<json> connectionsAsked_;  // ids; guarded by mutex_
    bool closing_ = false;                // guarded by mutex_
    std::thread indexer_;
    std::thread connector_;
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
    // Lines are read in pieces so that a longer one never sits in memory
    // whole: past the limit, the rest up to its line feed is skipped.
    std::string line;
    bool tooLong = false;
    for (int c; (c = std::getchar()) != EOF;) {
        if (c != '\n') {
            if (line.size() < kMaxLine) line.push_back(static_cast<char>(c));
            else tooLong = true;
            continue;
        }
        if (tooLong) worker.refuseLong(line);
        else worker.handle(line);
        line.clear();
        tooLong = false;
    }
    return 0;
}
