// One running instance per user: the first process of the application holds a lock and listens on
// a Unix-domain socket; a later process finds the lock taken, hands its argument list and working
// directory to the running instance over the socket and ends. Works without D-Bus.
//
// Where: the folder is $XDG_RUNTIME_DIR when it is an absolute path to a folder of this user that
// no one else may enter (mode 0700), else "/tmp/{app_id}-{uid}", created with mode 0700 and
// refused when it exists with another owner, another type or a wider mode. In it live
// "{app_id}.lock" (flock, held for the life of the primary) and "{app_id}.sock".
//
// Trust: both ends check that the peer runs as the same user (SO_PEERCRED); the primary reads at
// most kMaxInstanceMessageBytes per message, with a deadline per connection, so a stuck or hostile
// client can neither hang nor flood it.
//
// The wire: "TVSI", version byte 1, body length (u32 big-endian), body = argument count (u32),
// each argument as length (u32) + bytes, then the working directory as length (u32) + bytes. The
// primary answers one byte, kInstanceAck, once it has handed the message on. Arguments travel as
// bytes: nothing is assumed about their encoding.
//
// Ownership: `acquire_instance` gives either an `InstanceGuard` (this process is the primary; it
// owns the lock, the socket and, once started, the listener thread) or `HandedOver`. Destroying the
// guard stops the thread, removes the socket file and releases the lock.
// Threads: `acquire_instance` blocks (at most about kConnectDeadline); call it once, before the
// windows exist. The guard's callback runs on the guard's own listener thread.
// Errors: "single instance: {what}: {os text}" for a folder, lock or socket that cannot be used,
// and for a running instance that cannot be reached or does not acknowledge.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "base/errors.h"

namespace tavro::platform_linux {

inline constexpr std::size_t kMaxInstanceMessageBytes = 256 * 1024;
inline constexpr std::uint32_t kMaxInstanceArguments = 4096;
inline constexpr std::uint8_t kInstanceAck = 0x06;
// How long a second process keeps trying to reach a primary that holds the lock (it may be between
// taking the lock and listening), and how long each side waits on the other per connection.
inline constexpr std::chrono::milliseconds kConnectDeadline{5000};
inline constexpr std::chrono::milliseconds kIoDeadline{5000};

// What a second launch hands to the running instance.
struct InstanceMessage {
    std::vector<std::string> args;  // the full argument list, program path first
    std::string working_directory;
    friend bool operator==(const InstanceMessage&, const InstanceMessage&) = default;
};

// The wire form of a message (header included), and its reading. `decode_instance_message` takes
// exactly one whole frame and fails on anything else: a wrong magic or version, a length over the
// cap or not matching, a count over the cap, a field running past the end, bytes left over.
[[nodiscard]] std::string encode_instance_message(const InstanceMessage& message);
[[nodiscard]] Result<InstanceMessage> decode_instance_message(std::span<const std::uint8_t> frame);
inline constexpr std::size_t kInstanceHeaderBytes = 9;

struct InstancePaths {
    std::filesystem::path folder;
    std::filesystem::path lock;
    std::filesystem::path socket;
};

// The folder and files for `app_id`, choosing and preparing the folder as described above.
// `runtime_dir` is the value of XDG_RUNTIME_DIR (nullopt when unset).
[[nodiscard]] Result<InstancePaths> instance_paths(std::string_view app_id,
                                                   std::optional<std::string> runtime_dir,
                                                   uid_t uid);
// The same from this process's environment and user.
[[nodiscard]] Result<InstancePaths> instance_paths_from_environment(std::string_view app_id);

// A second launch's outcome: its message was taken by the running instance.
struct HandedOver {};

class InstanceGuard;
using AcquireOutcome = std::variant<std::unique_ptr<InstanceGuard>, HandedOver>;

// 1. Take the lock; when it is free this process becomes the primary: a stale socket file is
//    removed, a new one bound and listened on, and the guard answered.
// 2. When another process holds it, connect (retrying until kConnectDeadline while the primary
//    is not listening yet), check the primary's user, send `message`, wait for the
//    acknowledgement, and answer HandedOver.
[[nodiscard]] Result<AcquireOutcome> acquire_instance(const InstancePaths& paths,
                                                      const InstanceMessage& message);

// The primary's hold on the instance.
class InstanceGuard {
public:
    using OnMessage = std::function<void(InstanceMessage)>;

    ~InstanceGuard();
    InstanceGuard(const InstanceGuard&) = delete;
    InstanceGuard& operator=(const InstanceGuard&) = delete;

    // Starts the listener thread: each accepted message of a same-user peer goes to `on_message` on
    // that thread, then the peer gets the acknowledgement. Once.
    void start(OnMessage on_message);

    [[nodiscard]] const InstancePaths& paths() const { return paths_; }

private:
    friend Result<AcquireOutcome> acquire_instance(const InstancePaths&, const InstanceMessage&);
    InstanceGuard(InstancePaths paths, int lock_fd, int listen_fd, int wake_read, int wake_write);

    void serve(const OnMessage& on_message);
    void serve_one(int connection, const OnMessage& on_message) const;

    InstancePaths paths_;
    int lock_fd_ = -1;
    int listen_fd_ = -1;
    int wake_read_ = -1;  // the listener polls this too: a byte here ends it
    int wake_write_ = -1;
    std::thread listener_;
};

}  // namespace tavro::platform_linux
