#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/linux/instance_socket.h"
#include "platform/linux/single_instance.h"

namespace tavro::platform_linux {

class LaunchAnswer {
public:
    explicit LaunchAnswer(int connection) : connection_(connection) {}

    // Sends `byte` unless an answer was given already: whether this call gave the answer and the
    // byte went out. It never waits: one byte always fits a connection on which nothing was sent,
    // and a sender that has gone (or withdrawn) makes the send fail at once.
    bool give(std::uint8_t byte) {
        bool sent = false;
        {
            std::lock_guard lock(mutex);
            if (given) return false;
            given = true;
            sent = ::send(connection_, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1;
        }
        given_cv.notify_all();
        return sent;
    }

    std::mutex mutex;
    std::condition_variable given_cv;
    bool given = false;

private:
    // Open for as long as an answer may be sent on it: the listener closes it only after an
    // answer was given.
    const int connection_;
};

InstanceGuard::InstanceGuard(InstancePaths paths, files::UniqueFd lock, files::UniqueFd listener,
                             files::UniqueFd wake_read, files::UniqueFd wake_write)
    : paths_(std::move(paths)),
      lock_(std::move(lock)),
      socket_(std::move(listener)),
      wake_read_(std::move(wake_read)),
      wake_write_(std::move(wake_write)) {
    // Launches are read from the start; each waits for the program to take launches.
    listener_ = std::thread([this] { serve(); });
}

InstanceGuard::~InstanceGuard() {
    stop_taking();
    const char stop = 1;
    // A full pipe already holds a wake-up: the listener wakes either way.
    (void)!::write(wake_write_.get(), &stop, 1);  // a full pipe already wakes
    listener_.join();
    socket_.reset();
    wake_read_.reset();
    wake_write_.reset();
    // The socket goes before the lock, so a successor never finds our file after taking over.
    ::unlink(paths_.socket.c_str());
    lock_.reset();
}

void InstanceGuard::start(OnMessage on_message) {
    {
        std::lock_guard lock(mutex_);
        if (on_message_ || !on_message) return;
        on_message_ = std::move(on_message);
    }
    changed_.notify_all();
}

void InstanceGuard::stop_taking() {
    std::shared_ptr<LaunchAnswer> waiting;
    {
        std::lock_guard lock(mutex_);
        taking_ = false;
        waiting = waiting_;
    }
    changed_.notify_all();
    // Answered now, so that a hand-off the program takes from here on finds the answer given and
    // is not acted on (this program is ending; the launch goes to the next).
    if (waiting != nullptr) (void)waiting->give(kInstanceRetry);  // refused once taken
}

void InstanceGuard::resume_taking() {
    {
        std::lock_guard lock(mutex_);
        taking_ = true;
    }
    changed_.notify_all();
}

void InstanceGuard::serve() {
    while (true) {
        pollfd entries[2] = {{socket_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
        if (::poll(entries, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (entries[1].revents != 0) return;
        if ((entries[0].revents & POLLIN) == 0) continue;
        const files::UniqueFd connection(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection.valid()) continue;
        serve_one(connection.get());
    }
}

InstanceGuard::OnMessage InstanceGuard::wait_for_handler(
    const std::shared_ptr<LaunchAnswer>& answer) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !taking_ || on_message_ != nullptr; });
    if (!taking_) return nullptr;
    // Under the same lock as the check: stop_taking() answers it from here on.
    waiting_ = answer;
    return on_message_;
}

void InstanceGuard::wait_for_answer(const std::shared_ptr<LaunchAnswer>& answer) {
    std::unique_lock lock(answer->mutex);
    answer->given_cv.wait(lock, [&] {
        if (answer->given) return true;
        std::lock_guard guard_lock(mutex_);
        return !taking_;
    });
}

void InstanceGuard::serve_one(int connection) {
    // Another user's process may reach the socket only through a folder we did not make private;
    // either way it is not ours to obey.
    if (!peer_is_same_user(connection)) return;
    auto message = read_message(connection, std::chrono::steady_clock::now() + kIoDeadline);
    // A message we cannot read gets no answer: its sender may be an older build that tries again
    // with the first version.
    if (!message) return;
    auto answer = std::make_shared<LaunchAnswer>(connection);
    OnMessage on_message = wait_for_handler(answer);
    if (!on_message) {
        send_answer(connection, kInstanceRetry);
        return;
    }
    // The program answers through the hand-off, before it acts; a hand-off dropped unanswered
    // answers "try again".
    HandOff hand_off(OnceReply<LaunchReply>(
        [answer](LaunchReply reply) {
            const bool sent = answer->give(reply.byte);
            if (reply.sent != nullptr) *reply.sent = sent;
        },
        LaunchReply{}));
    on_message(std::move(*message), std::move(hand_off));
    wait_for_answer(answer);
    {
        std::lock_guard lock(mutex_);
        waiting_ = nullptr;
    }
    // The program stopped taking launches before it got to this one: a hand-off that comes later
    // finds the answer given and is not acted on.
    (void)answer->give(kInstanceRetry);  // refused when the hand-off answered first
}

}  // namespace tavro::platform_linux
