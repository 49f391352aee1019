/*
 * Checks BoundedQueue<std::string>: what try_send reports (Queued, Full, Closed), and how the
 * receiving side sees the end of the queue. drain spawns one AsyncRuntime task that awaits receive
 * until it yields an empty optional. It then fulfils a promise, so each test waits on a future
 * with a time limit. The end comes once every sender is dropped, or once one sender calls
 * end_queue; either way, items already queued are still handed out. A receiver that closes refuses
 * all later sends, and a receive cancelled while waiting takes nothing and leaves the capacity
 * untouched.
 */
#include "runtime/bounded_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/async_runtime.h"

namespace tavro {
namespace {

using namespace std::chrono_literals;
using Queue = BoundedQueue<std::string>;

// Upper bound on every wait for the runtime, so a missing end fails the test instead of blocking
// it.
constexpr auto kPatience = 20s;

// Receives until the end of the queue, as the queue's one consumer task; hands back what came.
std::future<std::vector<std::string>> drain(AsyncRuntime& runtime, Queue::Receiver receiver,
                                            TaskHandle* handle = nullptr) {
    // The coroutine keeps its own shared copy of the promise, so the promise outlives drain's
    // return until the task sets it.
    auto promise = std::make_shared<std::promise<std::vector<std::string>>>();
    auto future = promise->get_future();
    TaskHandle task = runtime.spawn(
        "drain",
        [](Queue::Receiver receiver,
           std::shared_ptr<std::promise<std::vector<std::string>>> promise) -> Awaitable<void> {
            std::vector<std::string> got;
            for (;;) {
                // An empty optional marks the end of the queue and is the only way out of the
                // loop.
                std::optional<std::string> value = co_await receiver.receive();
                if (!value) break;
                got.push_back(std::move(*value));
            }
            promise->set_value(std::move(got));
        }(std::move(receiver), promise));
    // Optional out-parameter for callers that want to cancel or inspect the drain task.
    if (handle != nullptr) *handle = task;
    return future;
}

// With capacity 2, "a" and "b" fill the queue, so "c" is Full. The copied sender feeds the same
// queue and sees the same outcomes.
TEST(BoundedQueue, TellsFullAndClosedApartAndNeverWaitsToSend) {
    auto [sender, receiver] = Queue::create(2);
    EXPECT_EQ(sender.try_send("a"), QueueOffer::Queued);
    Queue::Sender second = sender;
    EXPECT_EQ(second.try_send("b"), QueueOffer::Queued);
    EXPECT_EQ(sender.try_send("c"), QueueOffer::Full);
    receiver.close();
    EXPECT_EQ(sender.try_send("d"), QueueOffer::Closed);
    EXPECT_EQ(second.try_send("e"), QueueOffer::Closed);
    // A default-constructed sender belongs to no queue and reports Closed.
    Queue::Sender gone;
    EXPECT_EQ(gone.try_send("f"), QueueOffer::Closed);
}

TEST(BoundedQueue, TheReceiverGetsEverythingInOrderThenTheEndOnceEverySenderIsGone) {
    AsyncRuntime runtime;
    auto [sender, receiver] = Queue::create(8);
    Queue::Sender copy = sender;
    EXPECT_EQ(sender.try_send("1"), QueueOffer::Queued);
    auto got = drain(runtime, std::move(receiver));
    EXPECT_EQ(copy.try_send("2"), QueueOffer::Queued);
    // Drops one of the two senders; the copy keeps the queue open.
    sender.reset();
    // One sender is still there: no end yet, and it can still send.
    EXPECT_EQ(got.wait_for(20ms), std::future_status::timeout);
    EXPECT_EQ(copy.try_send("3"), QueueOffer::Queued);
    { Queue::Sender moved = std::move(copy); }
    ASSERT_EQ(got.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(got.get(), (std::vector<std::string>{"1", "2", "3"}));
}

TEST(BoundedQueue, EndingTheQueueHandsOnWhatWasQueuedAndRefusesTheOtherSenders) {
    AsyncRuntime runtime;
    auto [sender, receiver] = Queue::create(8);
    Queue::Sender other = sender;
    EXPECT_EQ(sender.try_send("last words"), QueueOffer::Queued);
    // Ends the queue for every sender, not only this one, and empties this handle.
    sender.end_queue();
    EXPECT_FALSE(sender);
    EXPECT_EQ(other.try_send("too late"), QueueOffer::Closed);
    auto got = drain(runtime, std::move(receiver));
    ASSERT_EQ(got.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(got.get(), (std::vector<std::string>{"last words"}));
}

TEST(BoundedQueue, ACancelledReceiveLosesNothingAndAFullQueueFreesUpAsItIsRead) {
    AsyncRuntime runtime;
    auto [sender, receiver] = Queue::create(1);
    // Shared so that the cancelled task and the later drain read through the same receiver.
    auto shared_receiver = std::make_shared<Queue::Receiver>(std::move(receiver));
    // A receive that waits on an empty queue, then is cancelled.
    auto waited = std::make_shared<std::promise<void>>();
    TaskHandle waiting =
        runtime.spawn("waiting",
                      [](std::shared_ptr<Queue::Receiver> receiver,
                         std::shared_ptr<std::promise<void>> waited) -> Awaitable<void> {
                          // Set before awaiting, so the test knows the task has begun before it
                          // cancels it.
                          waited->set_value();
                          (void)co_await receiver->receive();
                          ADD_FAILURE() << "an empty queue has nothing to hand out";
                      }(shared_receiver, waited));
    ASSERT_EQ(waited->get_future().wait_for(kPatience), std::future_status::ready);
    waiting.cancel();
    const auto give_up = std::chrono::steady_clock::now() + kPatience;
    // Polls every millisecond until cancellation has finished the task, or patience runs out.
    while (!waiting.done() && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(waiting.done());

    // Capacity 1: "kept" fills the queue and "over" is Full, so the cancelled receive reserved no
    // slot and consumed nothing.
    EXPECT_EQ(sender.try_send("kept"), QueueOffer::Queued);
    EXPECT_EQ(sender.try_send("over"), QueueOffer::Full);
    sender.reset();
    auto got = drain(runtime, std::move(*shared_receiver));
    ASSERT_EQ(got.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(got.get(), (std::vector<std::string>{"kept"}));
}

}  // namespace
}  // namespace tavro
