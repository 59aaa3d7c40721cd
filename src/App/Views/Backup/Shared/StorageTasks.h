#pragma once
// Where the storage screens run the hub calls that touch drives (registering
// a folder and importing what it holds, continuing a plan, renaming,
// reading a drive's chunks, the summaries' volume reads): a serialised
// worker that belongs to the storage controller, so a hung network mount
// never freezes the window and a card or sheet closing mid-call neither
// waits for it nor is reached by it.
//
// A job runs on the worker and returns the step to take on the main thread;
// that step is queued to this object and dropped when the controller (and
// with it this object) is gone. A step that updates a card must hold the
// card through a QPointer and check it first: the card may have closed
// while the job ran; what it writes to the controller stays valid.
//
// Ownership: a child of the controller, made on first use and destroyed with
// it; destruction stops the running job through its stop token and waits for
// it while the hub is still alive (the hub outlives the controller).
// Threading: `of` and `run` on the main thread only.

#include "App/Controllers/BackgroundQueue.h"
#include "App/Controllers/QueuedReceiver.h"

#include <QObject>

#include <functional>
#include <memory>
#include <stop_token>

namespace pelorin {

class NativeStorageController;

class StorageTasks final : public QObject {
    Q_OBJECT

public:
    using MainThreadStep = std::function<void()>;
    using Job = std::function<MainThreadStep(std::stop_token)>;

    static StorageTasks& of(NativeStorageController& controller);
    ~StorageTasks() override;

    /// Queues `job`; the step it returns (when not empty) runs on the main
    /// thread afterwards, unless the controller is gone by then.
    void run(Job job);

private:
    explicit StorageTasks(QObject* parent);

    std::shared_ptr<QueuedReceiver> receiver_;
    std::unique_ptr<BackgroundQueue> worker_;
};

} // namespace pelorin
