#pragma once
// What the library screens' tests share: reads that record the thread of
// every call, can hold every call at a gate and fail chosen page reads, and
// generated catalogs of items.

#include "App/Views/Library/LibraryReads.h"
#include "App/Views/Library/LibraryServices.h"
#include "QtTestSupport.h"

#include <QThread>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace pelorin::test {

/// A gate every recorded call waits at while it is closed.
struct Gate {
    std::mutex lock;
    std::condition_variable opened;
    bool open = true;
    void close() {
        std::lock_guard held(lock);
        open = false;
    }
    void release() {
        {
            std::lock_guard held(lock);
            open = true;
        }
        opened.notify_all();
    }
    void pass() {
        std::unique_lock held(lock);
        opened.wait(held, [&] { return open; });
    }
};

/// Everything the recording reads saw, shared by every snapshot made.
struct ReadLog {
    std::mutex lock;
    std::vector<std::thread::id> threads; // guarded by lock
    std::atomic<int> pages{0};
    std::atomic<int> thumbnails{0};
    Gate gate;
    /// Page reads (counted from 1) that throw.
    std::function<bool(int)> failPage = [](int) { return false; };
    /// Stands in for the inner thumbnail call when set.
    std::function<std::optional<std::filesystem::path>(const std::string&, ThumbnailSize)> thumbnail;
    /// Stands in for the inner offline test when set.
    std::function<bool(const std::string&, const std::set<UUID>&)> offline;

    void record() {
        {
            std::lock_guard held(lock);
            threads.push_back(std::this_thread::get_id());
        }
        gate.pass();
    }
    /// The calls made on `thread`.
    int callsOn(std::thread::id thread) {
        std::lock_guard held(lock);
        return static_cast<int>(std::count(threads.begin(), threads.end(), thread));
    }
    int calls() {
        std::lock_guard held(lock);
        return static_cast<int>(threads.size());
    }
};

class RecordingReads final : public LibraryReads {
public:
    RecordingReads(std::shared_ptr<LibraryReads> inner, std::shared_ptr<ReadLog> log)
        : inner_(std::move(inner)), log_(std::move(log)) {}

    bool hasCatalog() const override { return inner_->hasCatalog(); }
    bool nativeMode() const override { return inner_->nativeMode(); }
    Page<AssetSummary> page(const Catalog::Filter& filter, const std::optional<std::string>& cursor,
                            int limit) override {
        log_->record();
        const int number = ++log_->pages;
        if (log_->failPage(number)) throw std::runtime_error("page read failed");
        return inner_->page(filter, cursor, limit);
    }
    Page<AssetSummary> keywordPage(const std::string& query, int limit) override {
        log_->record();
        return inner_->keywordPage(query, limit);
    }
    std::vector<PhotoEvent> events() override {
        log_->record();
        return inner_->events();
    }
    std::vector<PhotoCollection> places() override {
        log_->record();
        return inner_->places();
    }
    std::vector<PhotoCollection> people() override {
        log_->record();
        return inner_->people();
    }
    std::optional<AssetRecord> asset(const std::string& id) override {
        log_->record();
        return inner_->asset(id);
    }
    std::vector<AssetRecord> allAssets() override {
        log_->record();
        return inner_->allAssets();
    }
    void setAside(const std::vector<std::string>& ids) override {
        log_->record();
        inner_->setAside(ids);
    }
    std::vector<AssetStorageLocation> storageProvenance(const std::string& id) override {
        log_->record();
        return inner_->storageProvenance(id);
    }
    std::optional<std::filesystem::path> thumbnail(const std::string& id, ThumbnailSize size) override {
        log_->record();
        ++log_->thumbnails;
        if (log_->thumbnail) return log_->thumbnail(id, size);
        return inner_->thumbnail(id, size);
    }
    std::optional<ItemFiles::FileLocation> fileLocation(const AssetRecord& asset,
                                                        const std::optional<ResourceFile>& resource) override {
        log_->record();
        return inner_->fileLocation(asset, resource);
    }
    bool isOffline(const std::string& id, const std::set<UUID>& online) override {
        log_->record();
        if (log_->offline) return log_->offline(id, online);
        return inner_->isOffline(id, online);
    }
    FileSystem& files() override { return inner_->files(); }

private:
    std::shared_ptr<LibraryReads> inner_;
    std::shared_ptr<ReadLog> log_;
};

/// Runs the event loop until `screen` (a grid or a section) shows the
/// answer to its latest read; false after processUntil's generous while. A
/// read is recorded when it starts and its answer reaches the screen later,
/// the later the busier the machine, so a test waits for the screen itself.
template <class Screen>
bool answered(const Screen& screen) {
    return processUntil([&] { return !screen.reading(); });
}

/// Library services over `model` whose reads are recorded in `log`.
inline std::unique_ptr<LibraryServices> recordedServices(AppModel& model, std::shared_ptr<ReadLog> log) {
    return std::make_unique<LibraryServices>(model, [&model, log] {
        return std::make_shared<RecordingReads>(std::make_shared<ModelLibraryReads>(model), log);
    });
}

/// `count` visible photos, newest first one hour apart from `newest`; the
/// identifiers sort in the same order ("item-00000" is the newest).
inline std::vector<AssetRecord> generatedItems(int count, double newest = 1'710'000'000) {
    std::vector<AssetRecord> items;
    items.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        AssetRecord item;
        char id[32];
        std::snprintf(id, sizeof id, "item-%05d", i);
        item.id = id;
        item.kind = MediaKind::photo;
        item.creationDate = Date(newest - 3600.0 * i);
        item.pixelWidth = 4032;
        item.pixelHeight = 3024;
        items.push_back(std::move(item));
    }
    return items;
}

/// Stores `items` in the catalog in batches.
inline void store(Catalog& catalog, const std::vector<AssetRecord>& items) {
    for (std::size_t at = 0; at < items.size(); at += 500) {
        const auto end = items.begin() + static_cast<std::ptrdiff_t>(std::min(items.size(), at + 500));
        catalog.upsert(std::vector<AssetRecord>(items.begin() + static_cast<std::ptrdiff_t>(at), end));
    }
}

} // namespace pelorin::test
