#include "platform/linux/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "platform/linux/instance_failure.h"
#include "platform/linux/instance_socket.h"

namespace tavro::platform_linux {

namespace {

constexpr std::chrono::milliseconds kRetryPause{50};
constexpr int kListenBacklog = 16;

// The descriptors of a primary, before they are handed to its guard.
struct PrimaryHold {
    files::UniqueFd listener;
    files::UniqueFd wake_read;
    files::UniqueFd wake_write;
};

// How one attempt to hand a launch over ended.
enum class Attempt {
    Taken,     // the primary acknowledged
    TryAgain,  // no one listens yet, or the primary asked for another try
    Unheard,   // the primary closed the connection without a byte
};

// Why the last attempt was to be tried again: what a launch that gives up says.
constexpr std::string_view kNotTaken = "the running instance did not take the launch in time";
constexpr std::string_view kQueueFull =
    "the running instance did not take the launch in time: its queue of waiting launches stayed "
    "full";
constexpr std::string_view kNotListening =
    "the running instance did not take the launch in time: it was not listening";

struct AttemptOutcome {
    Attempt attempt = Attempt::TryAgain;
    // For TryAgain: why, as the launch says it should it give up now.
    std::string_view why = kNotTaken;
    // The running instance is this process's parent: it started this launch (a restart does).
    bool from_parent = false;
    // The running instance answered that it takes no launches: it is ending. Its process.
    std::optional<pid_t> ending{};
};

// A running instance that said it is ending, watched until its process has ended: through a
// descriptor of the process where the kernel gives one (so a number used again by a new process
// is not mistaken for it, and an ended process counts as ended before its parent collects it),
// else by its number.
class EndingInstance {
public:
    explicit EndingInstance(pid_t pid)
        : pid_(pid), process_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}

    [[nodiscard]] pid_t pid() const { return pid_; }

    [[nodiscard]] bool lives() const {
        if (process_.valid()) {
            pollfd entry{process_.get(), POLLIN, 0};
            // Readable once the process has ended.
            return ::poll(&entry, 1, 0) == 0;
        }
        return ::kill(pid_, 0) == 0 || errno == EPERM;
    }

private:
    pid_t pid_;
    files::UniqueFd process_;
};

Result<PrimaryHold> become_primary(const InstancePaths& paths) {
    const sockaddr_un address = TAVRO_TRY(socket_address(paths.socket));
    // A socket file left by a primary that died is stale: the lock says no one listens on it.
    if (::unlink(paths.socket.c_str()) != 0 && errno != ENOENT) {
        return fail(instance_os_failure("remove " + paths.socket.string(), errno));
    }
    files::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener.valid()) return fail(instance_os_failure("socket", errno));
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        return fail(instance_os_failure("bind " + paths.socket.string(), errno));
    }
    if (::listen(listener.get(), kListenBacklog) != 0) {
        return fail(instance_os_failure("listen", errno));
    }
    int wake[2] = {-1, -1};
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return fail(instance_os_failure("pipe", errno));
    return PrimaryHold{std::move(listener), files::UniqueFd(wake[0]), files::UniqueFd(wake[1])};
}

Result<AttemptOutcome> try_hand_over(const InstancePaths& paths, std::string_view frame,
                                     Deadline deadline) {
    const sockaddr_un address = TAVRO_TRY(socket_address(paths.socket));
    // Never blocking: a connect to a running instance whose queue of waiting launches is full
    // would wait until it accepts one (for ever, if its listener is held), whatever the deadline.
    // It answers EAGAIN at once instead, and the launch tries again within its own time.
    const files::UniqueFd connection(
        ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!connection.valid()) return fail(instance_os_failure("socket", errno));
    if (::connect(connection.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) !=
        0) {
        const int error = errno;
        // Its queue is full: it is busy with launches it has not taken yet.
        if (error == EAGAIN) return AttemptOutcome{.attempt = Attempt::TryAgain, .why = kQueueFull};
        // The primary holds the lock and does not listen: it is starting or ending.
        if (error == ENOENT || error == ECONNREFUSED) {
            return AttemptOutcome{.attempt = Attempt::TryAgain, .why = kNotListening};
        }
        return fail(instance_os_failure("the running instance cannot be reached", error));
    }
    if (!peer_is_same_user(connection.get())) {
        return fail(instance_failure("the socket belongs to another user"));
    }
    const std::optional<pid_t> primary = peer_process(connection.get());
    const bool from_parent = primary == ::getppid();
    const auto again = AttemptOutcome{.attempt = Attempt::TryAgain, .from_parent = from_parent};
    // A primary that ends while we write or wait resets the connection: the next turn finds out.
    if (!send_all(connection.get(), frame, deadline)) return again;
    const auto answered = [&](std::uint8_t answer) -> Result<AttemptOutcome> {
        if (answer == kInstanceAck) {
            return AttemptOutcome{.attempt = Attempt::Taken, .from_parent = from_parent};
        }
        if (answer == kInstanceRetry) {
            return AttemptOutcome{
                .attempt = Attempt::TryAgain, .from_parent = from_parent, .ending = primary};
        }
        return fail(instance_failure("the running instance gave an unknown answer"));
    };
    // The answer may be long in coming while the primary is still starting.
    while (true) {
        if (auto ready = wait_ready(connection.get(), POLLIN, deadline); !ready) {
            // Withdrawn before anything else: the program never acts on a launch that gave up,
            // and an answer that came just before still counts.
            if (const auto last = withdraw_launch(connection.get())) return answered(*last);
            // The instance that started this launch is waited for as long as it lives.
            if (from_parent) return again;
            return fail(instance_failure(kNotTaken));
        }
        std::uint8_t answer = 0;
        const ssize_t got = ::recv(connection.get(), &answer, 1, MSG_DONTWAIT);
        if (got == 1) return answered(answer);
        if (got == 0)
            return AttemptOutcome{.attempt = Attempt::Unheard, .from_parent = from_parent};
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return again;
    }
}

}  // namespace

Result<AcquireOutcome> acquire_instance(const InstancePaths& paths, const InstanceMessage& message,
                                        std::chrono::milliseconds patience,
                                        const EndingWaitNotice& on_waiting) {
    files::UniqueFd lock(
        ::open(paths.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock.valid()) return fail(instance_os_failure("open " + paths.lock.string(), errno));
    std::string frame = encode_instance_message(message);
    if (frame.size() > kMaxInstanceMessageBytes) {
        return fail(instance_failure("the argument list is too long to hand over"));
    }
    Deadline deadline = std::chrono::steady_clock::now() + patience;
    // The running instance that started this launch, once met, and the last one that said it is
    // ending: while either lives the deadline stands still, so a restart's new program and a launch
    // made meanwhile outwait however long the old program takes to end.
    std::optional<pid_t> starter;
    std::optional<EndingInstance> ending;
    while (true) {
        // 1. A free lock makes this process the primary.
        if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
            PrimaryHold hold = TAVRO_TRY(become_primary(paths));
            return AcquireOutcome(std::unique_ptr<InstanceGuard>(
                new InstanceGuard(paths, std::move(lock), std::move(hold.listener),
                                  std::move(hold.wake_read), std::move(hold.wake_write))));
        }
        if (errno != EWOULDBLOCK) {
            return fail(instance_os_failure("lock " + paths.lock.string(), errno));
        }
        // 2. Someone holds it: hand the message over, or learn to try again.
        const AttemptOutcome outcome = TAVRO_TRY(try_hand_over(paths, frame, deadline));
        if (outcome.from_parent) starter = ::getppid();
        if (outcome.ending && (!ending || ending->pid() != *outcome.ending)) {
            ending.emplace(*outcome.ending);
            if (on_waiting) on_waiting(*outcome.ending);
        }
        switch (outcome.attempt) {
            case Attempt::Taken:
                return AcquireOutcome(HandedOver{});
            case Attempt::Unheard:
                // A primary that reads only the first version closes on a message with fields.
                frame = encode_instance_message(
                    InstanceMessage{message.args, message.working_directory, {}});
                break;
            case Attempt::TryAgain:
                break;
        }
        // 3. Once the starter has ended (this process has a new parent) and the ending instance
        //    has ended, the whole wait is left.
        const auto now = std::chrono::steady_clock::now();
        if ((starter && ::getppid() == *starter) || (ending && ending->lives())) {
            deadline = now + patience;
        } else if (now >= deadline) {
            return fail(instance_failure(outcome.why));
        }
        std::this_thread::sleep_for(kRetryPause);
    }
}

}  // namespace tavro::platform_linux
