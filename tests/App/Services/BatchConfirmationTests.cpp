// The question before a batch moves, between the library's thread and the
// screens: unheard questions are declined, and a controller replaced by
// another neither silences the new one nor leaves its own question waiting.

#include "App/Services/BatchConfirmation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace pelorin {
namespace {

TEST(BatchConfirmationTest, AnsweredByTheScreenAskedAndDeclinedWithNoneOrAGoneOne) {
    BatchConfirmation confirmations;
    EXPECT_FALSE(confirmations.ask({"a"})) << "nobody listens: nothing moves unasked";

    int first = 0, second = 0;
    std::promise<void> askedFirst;
    confirmations.attach(&first, [&](std::size_t count) {
        first = static_cast<int>(count);
        askedFirst.set_value();
    });
    auto waiting = std::async(std::launch::async, [&] { return confirmations.ask({"a", "b"}); });
    askedFirst.get_future().wait();
    EXPECT_EQ(first, 2);
    // Another screen takes over while the first one's question waits; the
    // first one goes: its question is declined, the new one keeps listening.
    std::atomic<int> askedSecond = 0;
    confirmations.attach(&second, [&](std::size_t count) {
        second = static_cast<int>(count);
        ++askedSecond;
    });
    confirmations.detach(&first);
    EXPECT_FALSE(waiting.get());

    auto next = std::async(std::launch::async, [&] { return confirmations.ask({"c"}); });
    while (askedSecond == 0) std::this_thread::yield();
    EXPECT_EQ(second, 1);
    confirmations.answer(true);
    EXPECT_TRUE(next.get());

    confirmations.detach(&second);
    EXPECT_FALSE(confirmations.ask({"d"}));
}

} // namespace
} // namespace pelorin
