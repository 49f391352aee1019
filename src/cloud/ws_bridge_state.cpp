/*
 * Ends the bridge's WebSocket connections from outside. A stop is counted, then the slot is
 * emptied under its lock. The connection taken out is retired: its reader is cancelled, and its
 * writer is left to drain in a detached task.
 */
#include "cloud/ws_bridge_state.h"

#include <utility>

#include "runtime/async_runtime.h"

namespace tavro::cloud {

void WsBridge::stop() {
    stops_.fetch_add(1);
    stop_ws_connection(*slot_);
}

void stop_ws_connection(WsSlot& slot) {
    std::optional<WsConnection> taken;
    {
        // 1.
        auto locked = slot.lock();
        if (!locked) return;
        // 2.
        taken = std::exchange(**locked, std::nullopt);
    }
    // 3.
    if (!taken) return;
    // 4.
    retire_ws_connection(std::move(*taken));
}

void retire_ws_connection(WsConnection connection) {
    // 1.
    connection.reader.cancel();
    // 2.
    connection.sender.reset();
    // 3.
    if (AsyncRuntime* runtime = AsyncRuntime::current()) {
        runtime->spawn("ws writer drain", ws_writer_drain(std::move(connection.writer)));
    } else {
        connection.writer.cancel();
    }
    // 4. The reader's handle goes with `connection`.
}

Awaitable<void> ws_writer_drain(TaskHandle writer) {
    // `wait_for` answers whether the writer ended within kWsWriterDrain (2 s), so only a writer
    // still running after that is cancelled.
    const bool ended = co_await writer.wait_for(kWsWriterDrain);
    if (!ended) writer.cancel();
}

}  // namespace tavro::cloud
