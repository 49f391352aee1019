// The WebSocket bridge's shared state: the connection slot and the connection counter (together the
// `WsBridge`, kept inside `CloudService`), the record of the current connection, and the one way
// to end a connection from outside, `stop_ws_connection`.
//
// The slot holds at most one `WsConnection` under an ordinary mutex that poisons (guarded.h). It is
// held only for steps that never wait: the take in `stop_ws_connection`, the check and non-waiting
// enqueue of `ws_send_text`, the compare-and-take at a reader's end, the store in `start_ws`. No
// event is emitted and no other lock is taken while it is held. The service and every running
// reader task share the slot.
//
// Connection numbers come from the counter: the value before an atomic addition, plus one, so the
// first connection of a run is 1. They are never reused; a reader compares its number under the
// mutex before it clears the slot, so a reader that ends late never clears a newer connection.
//
// Dropping a `WsConnection` releases its queue sender and task handles and stops neither task.
//
// Stops from outside (stop_ws, cloud mode off, sign-out) go through `WsBridge::stop`, which also
// counts them. A start that is still opening its socket when one comes must not store that socket
// afterwards (it may carry a session that is over, and nothing would stop it): a start reads the
// count when it begins, and gives up where the count has moved when it looks again, under the
// slot's mutex, before it retires the current connection and before it stores its own. A stop
// counts before it takes the slot, so either the start sees the new count or the stop finds the
// stored connection and retires it.
//
// Threads: any, from coroutines on the asynchronous runtime (the drain task is spawned there).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "net/websocket.h"
#include "runtime/awaitable.h"
#include "runtime/bounded_queue.h"
#include "runtime/guarded.h"
#include "runtime/task_handle.h"

namespace tavro::cloud {

// Messages waiting to be sent, per connection.
inline constexpr std::size_t kWsQueueCapacity = 256;
// Opening a connection, from the name lookup to the end of the upgrade.
inline constexpr std::chrono::seconds kWsConnectTimeout{15};
// The longest silence before a connection ends: every message starts a new wait.
inline constexpr std::chrono::seconds kWsIdleTimeout{75};
// A stopped connection's writer may flush what is queued for this long, then it is cancelled.
inline constexpr std::chrono::seconds kWsWriterDrain{2};

// How connections are made. The product uses the defaults; tests build shorter time-outs and a
// tweak that reaches their local servers.
struct WsOptions {
    std::chrono::milliseconds connect_timeout = kWsConnectTimeout;
    std::chrono::milliseconds idle_timeout = kWsIdleTimeout;
    std::shared_ptr<const net::WsTweak> tweak{};
};

using WsQueue = BoundedQueue<net::WsMessage>;

struct WsConnection {
    WsQueue::Sender sender;  // the outgoing queue's sender kept with the connection
    TaskHandle reader;
    TaskHandle writer;
    std::uint64_t number = 0;
};

using WsSlot = Guarded<std::optional<WsConnection>>;

class WsBridge {
public:
    WsBridge() = default;
    WsBridge(const WsBridge&) = delete;
    WsBridge& operator=(const WsBridge&) = delete;

    [[nodiscard]] const std::shared_ptr<WsSlot>& slot() const { return slot_; }

    // The next connection number (the counter's value before the addition, plus one).
    [[nodiscard]] std::uint64_t take_number() { return counter_.fetch_add(1) + 1; }

    // How many stops from outside there have been.
    [[nodiscard]] std::uint64_t stops() const { return stops_.load(); }

    // A stop from outside: counted first, then `stop_ws_connection` on the slot.
    void stop();

private:
    std::shared_ptr<WsSlot> slot_ = std::make_shared<WsSlot>();
    std::atomic<std::uint64_t> counter_{0};
    std::atomic<std::uint64_t> stops_{0};
};

// Retires the current connection, if any; never fails, never waits:
//   1. Lock the slot; a poisoned lock: return, nothing stopped.
//   2. Take the connection out, leaving the slot empty; unlock.
//   3. None: return.
//   4. `retire_ws_connection` with it.
void stop_ws_connection(WsSlot& slot);

// Ends a connection that is out of the slot; never fails, never waits:
//   1. Cancel its reader (it emits nothing and leaves the slot alone).
//   2. Drop its queue sender: once the cancelled reader's own sender is gone, the writer sends what
//      is queued, closes the socket and ends.
//   3. Start `ws_writer_drain` for its writer, as a detached task.
//   4. Drop the reader's handle.
// Off the asynchronous runtime (never in the program) there is nothing to drain on, and the writer
// is cancelled at once.
void retire_ws_connection(WsConnection connection);

// Waits for the writer to end, at most kWsWriterDrain, then cancels it; what it had not sent is
// lost. Its outcome is not looked at.
[[nodiscard]] Awaitable<void> ws_writer_drain(TaskHandle writer);

}  // namespace tavro::cloud
