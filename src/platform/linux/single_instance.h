// One running instance per user: the first process of the application holds a lock and listens on
// a Unix-domain socket; a later process finds the lock taken, hands its argument list, working
// directory and activation token to the running instance over the socket and ends. Works without
// D-Bus.
//
// Trust: both ends check that the peer runs as the same user (SO_PEERCRED); the primary reads at
// most kMaxInstanceMessageBytes per message, with a deadline per connection, so a stuck or hostile
// client can neither hang nor flood it.
//
// The wire (instance_message.h) and the folder (instance_paths.h) are described where they
// are made.
//
// The answer is one byte: kInstanceAck when the program takes the launch, sent before it acts on
// it and only while the sender still waits (the program acts only when the byte went out),
// kInstanceRetry when it cannot take launches (it is ending, or stopped before the message was
// taken). A primary that closes the connection without a byte did not understand the message. A
// launch that gives up withdraws first (it shuts its connection down, so no answer can reach it
// any more and the program never acts on it later) and then reads what came before: an
// acknowledgement that arrived in time is a launch taken.
//
// A second launch keeps trying for kHandOverDeadline: while the primary is still starting (its
// answer comes once the program takes launches) and while it is between taking the lock and
// listening. A primary that is ending answers kInstanceRetry; once it has let the lock go, the
// launch takes the lock and becomes the primary itself, or hands its message to the program that
// took it. Such a primary may take long to end (it finishes its work first), so the launch is not
// held to that time: it keeps trying for as long as that process lives, and for kHandOverDeadline
// after it has ended; it tells `on_waiting` once when it begins to wait (the program says so on
// standard error). So does a launch that the primary started itself (its parent: a restart
// starts the new program before the old one ends), from the first time it meets it. A primary
// that answers nothing to a version-2 message (an older build) is sent the message again as
// version 1, without its fields.
//
// Ownership: `acquire_instance` gives either an `InstanceGuard` (this process is the primary; it
// owns the lock, the socket and the listener thread, which runs from the start and holds messages
// until `start` gives it a handler) or `HandedOver`. Destroying the guard stops the thread (a
// message not yet taken is answered kInstanceRetry), removes the socket file and releases the lock.
// Threads: `acquire_instance` blocks (about kHandOverDeadline past the end of an ending primary
// that it waits for); call it once, before the windows exist. The guard's handler runs on the guard's own listener thread; the `HandOff` it gets
// may be answered from any thread.
// Errors: "single instance: {what}: {os text}" for a folder, lock or socket that cannot be used,
// and for a running instance that cannot be reached; "single instance: the running instance did
// not take the launch in time", followed by why when the last try could not hand the launch over
// (": its queue of waiting launches stayed full", ": it was not listening").
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "base/errors.h"
#include "base/fd.h"
#include "base/once_reply.h"
#include "platform/linux/instance_message.h"
#include "platform/linux/instance_paths.h"

namespace tavro::platform_linux {

inline constexpr std::uint8_t kInstanceAck = 0x06;
inline constexpr std::uint8_t kInstanceRetry = 0x15;
// How long a second process keeps trying to hand its launch over (the primary may be starting,
// between taking the lock and listening, or ending), and how long the primary waits for a peer's
// message.
inline constexpr std::chrono::milliseconds kHandOverDeadline{30000};
inline constexpr std::chrono::milliseconds kIoDeadline{5000};

// A second launch's outcome: its message was taken by the running instance.
struct HandedOver {};

class InstanceGuard;
using AcquireOutcome = std::variant<std::unique_ptr<InstanceGuard>, HandedOver>;

// Until `patience` has passed, in turn:
// 1. Take the lock; when it is free this process becomes the primary: a stale socket file is
//    removed, a new one bound and listened on, the listener started and the guard answered.
// 2. When another process holds it, connect, check the primary's user, send `message` and wait for
//    the answer: kInstanceAck answers HandedOver; kInstanceRetry, a primary not listening, one
//    whose queue of waiting launches is full, or one that closes without a byte (then the next
//    message goes without fields) start the turn again. The connect never waits (a full queue
//    would hold it until the primary accepts, however long that is): every wait is the deadline's.
// 3. While the primary met in step 2 is this process's parent and still lives, or the last primary
//    that answered kInstanceRetry still lives, the time starts afresh at every turn; `on_waiting`
//    is told the process of each primary that answered kInstanceRetry, the first time it does.
// A wait that runs out withdraws the launch before it fails (see above).
using EndingWaitNotice = std::function<void(pid_t ending)>;
[[nodiscard]] Result<AcquireOutcome> acquire_instance(
    const InstancePaths& paths, const InstanceMessage& message,
    std::chrono::milliseconds patience = kHandOverDeadline,
    const EndingWaitNotice& on_waiting = {});

// One launch's connection while the program decides on it, shared by the listener and the
// launch's HandOff: the first answer given is the one sent, and every later one is refused.
class LaunchAnswer;

// What a HandOff answers its launch: the byte, and where to say whether it went out (written
// before the answer returns; nothing for an answer no one asks about).
struct LaunchReply {
    std::uint8_t byte = kInstanceRetry;
    bool* sent = nullptr;
};

// The primary's promise to answer one launch, a `OnceReply` of the answer byte: `take()` sends
// kInstanceAck before the program acts on the launch; a HandOff dropped unanswered sends
// kInstanceRetry, so a launch that the program never got to (its loop had ended) is not lost: the
// sender tries again and may become the primary. Move-only; any thread.
class HandOff {
public:
    explicit HandOff(OnceReply<LaunchReply> reply) : reply_(std::move(reply)) {}

    // Tells the sender its launch is taken and answers whether it was still waiting for that
    // answer: the program acts on the launch then, and only then. A sender that gave up has told
    // its user the launch failed, and one that was told to try again (the program began to end)
    // hands it to the next program: in both cases this answers false.
    [[nodiscard]] bool take() && {
        bool sent = false;
        std::move(reply_)(LaunchReply{kInstanceAck, &sent});
        return sent;
    }

private:
    OnceReply<LaunchReply> reply_;
};

// The primary's hold on the instance.
class InstanceGuard {
public:
    using OnMessage = std::function<void(InstanceMessage, HandOff)>;

    ~InstanceGuard();
    InstanceGuard(const InstanceGuard&) = delete;
    InstanceGuard& operator=(const InstanceGuard&) = delete;

    // Gives the listener its handler: each message of a same-user peer (those that arrived before
    // included, in order) goes to `on_message` on the listener's thread, and the peer gets the
    // answer of the HandOff. Once; a later call is ignored.
    void start(OnMessage on_message);
    // From now on every launch is answered kInstanceRetry, and so is one waiting for its HandOff
    // (answered at once: a later take() answers false): the program is ending, and the sender
    // takes over once the lock is free. Any thread.
    void stop_taking();
    // Takes launches again after stop_taking(): the program goes on as the instance after all (a
    // restart that could not start the program). Any thread.
    void resume_taking();

    [[nodiscard]] const InstancePaths& paths() const { return paths_; }

private:
    friend Result<AcquireOutcome> acquire_instance(const InstancePaths&, const InstanceMessage&,
                                                   std::chrono::milliseconds,
                                                   const EndingWaitNotice&);
    InstanceGuard(InstancePaths paths, files::UniqueFd lock, files::UniqueFd listener,
                  files::UniqueFd wake_read, files::UniqueFd wake_write);

    void serve();
    void serve_one(int connection);
    // Waits until there is a handler or the guard stops taking launches; the handler, with
    // `answer` as the launch now handed on, or null.
    OnMessage wait_for_handler(const std::shared_ptr<LaunchAnswer>& answer);
    // Waits until `answer` is given, or the guard stops taking launches.
    void wait_for_answer(const std::shared_ptr<LaunchAnswer>& answer);

    InstancePaths paths_;
    files::UniqueFd lock_;
    files::UniqueFd socket_;     // listening
    files::UniqueFd wake_read_;  // the listener polls this too: a byte here ends it
    files::UniqueFd wake_write_;

    std::mutex mutex_;
    std::condition_variable changed_;
    OnMessage on_message_;
    bool taking_ = true;
    std::shared_ptr<LaunchAnswer> waiting_;  // the launch being handed on now, if any
    std::thread listener_;
};

}  // namespace tavro::platform_linux
