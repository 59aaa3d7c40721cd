// Calls posted from worker threads run on the receiver's thread, whole and in
// the order each poster sent them; once the receiver detaches, nothing it
// was sent runs, even when a queued call is what destroys it.

#include "App/Controllers/QueuedReceiver.h"
#include "QtTestSupport.h"

#include <gtest/gtest.h>

#include <QObject>
#include <QThread>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace pelorin {
namespace {

TEST(QueuedReceiver, CallsFromManyThreadsRunOnTheReceiversThreadInOrder) {
    QObject receiver;
    const auto queue = std::make_shared<QueuedReceiver>(&receiver);
    constexpr int kThreads = 4;
    constexpr int kCalls = 200;
    std::map<int, std::vector<int>> seen;  // main thread only
    int ran = 0;
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i) {
                // Each call carries a payload built on the poster's thread.
                auto payload = std::make_unique<std::string>(std::to_string(i));
                queue->post([&, t, payload = std::shared_ptr<std::string>(std::move(payload))] {
                    EXPECT_EQ(QThread::currentThread(), receiver.thread());
                    seen[t].push_back(std::stoi(*payload));
                    ++ran;
                });
            }
        });
    }
    for (std::thread& poster : posters) poster.join();
    ASSERT_TRUE(test::processUntil([&] { return ran == kThreads * kCalls; }));
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(seen[t].size(), size_t(kCalls));
        for (int i = 0; i < kCalls; ++i) EXPECT_EQ(seen[t][i], i);
    }
    queue->detach();
}

TEST(QueuedReceiver, NothingRunsOnceTheReceiverDetaches) {
    int ran = 0;
    {
        // Queued before the detach, posted after it, and queued behind the
        // call that destroys the receiver: none of them runs.
        auto receiver = std::make_unique<QObject>();
        const auto queue = std::make_shared<QueuedReceiver>(receiver.get());
        queue->post([&] { ++ran; });
        queue->detach();
        queue->post([&] { ++ran; });
        test::drainEvents();
        EXPECT_EQ(ran, 0);
    }
    // A receiver holding its queue, as the controllers do.
    struct Receiver : QObject {
        std::shared_ptr<QueuedReceiver> queue = std::make_shared<QueuedReceiver>(this);
        ~Receiver() override { queue->detach(); }
    };
    auto receiver = std::make_unique<Receiver>();
    const std::weak_ptr<QueuedReceiver> watch = receiver->queue;
    bool destroyed = false;
    receiver->queue->post([&] {
        receiver.reset();
        destroyed = true;
    });
    receiver->queue->post([&] { ++ran; });
    ASSERT_TRUE(test::processUntil([&] { return destroyed; }));
    test::drainEvents();
    EXPECT_EQ(ran, 0);
    EXPECT_TRUE(watch.expired());
}

} // namespace
} // namespace pelorin
