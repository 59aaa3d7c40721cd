/*
 * Runs jobs on a background queue and posts the step a job returns back through a receiver that
 * the queued lambdas share.
 */
#include "App/Views/Backup/Shared/StorageTasks.h"

#include "App/Controllers/NativeStorageController.h"

namespace pelorin {

StorageTasks::StorageTasks(QObject* parent)
    : QObject(parent), receiver_(std::make_shared<QueuedReceiver>(this)),
      worker_(std::make_unique<BackgroundQueue>()) {}

StorageTasks::~StorageTasks() {
    // Detached before the worker goes, so a job that ends during the teardown no longer reaches
    // this object.
    receiver_->detach();
    worker_.reset();
}

StorageTasks& StorageTasks::of(NativeStorageController& controller) {
    if (auto* tasks = controller.findChild<StorageTasks*>(QString(), Qt::FindDirectChildrenOnly)) return *tasks;
    return *new StorageTasks(&controller);
}

void StorageTasks::run(Job job) {
    worker_->enqueue([job = std::move(job), receiver = receiver_](std::stop_token stop) {
        MainThreadStep step = job(stop);
        if (step) receiver->post(std::move(step));
    });
}

} // namespace pelorin
