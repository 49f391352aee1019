#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/linux/instance_socket.h"
#include "platform/linux/single_instance.h"

namespace tavro::platform_linux {

struct InstanceGuard::Answer {
    std::mutex mutex;
    std::condition_variable answered_cv;
    std::optional<bool> taken;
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
    std::shared_ptr<Answer> waiting;
    {
        std::lock_guard lock(mutex_);
        taking_ = false;
        waiting = waiting_;
    }
    changed_.notify_all();
    if (waiting != nullptr) {
        // Taken under its own lock, so the listener cannot miss the wake-up between its check and
        // its wait.
        { std::lock_guard lock(waiting->mutex); }
        waiting->answered_cv.notify_all();
    }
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

InstanceGuard::OnMessage InstanceGuard::wait_for_handler() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !taking_ || on_message_ != nullptr; });
    return taking_ ? on_message_ : nullptr;
}

bool InstanceGuard::wait_for_answer(const std::shared_ptr<Answer>& answer) {
    std::unique_lock lock(answer->mutex);
    answer->answered_cv.wait(lock, [&] {
        if (answer->taken) return true;
        std::lock_guard guard_lock(mutex_);
        return !taking_;
    });
    return answer->taken.value_or(false);
}

void InstanceGuard::serve_one(int connection) {
    // Another user's process may reach the socket only through a folder we did not make private;
    // either way it is not ours to obey.
    if (!peer_is_same_user(connection)) return;
    auto message = read_message(connection, std::chrono::steady_clock::now() + kIoDeadline);
    // A message we cannot read gets no answer: its sender may be an older build that tries again
    // with the first version.
    if (!message) return;
    OnMessage on_message = wait_for_handler();
    if (!on_message) {
        send_answer(connection, kInstanceRetry);
        return;
    }
    auto answer = std::make_shared<Answer>();
    {
        std::lock_guard lock(mutex_);
        waiting_ = answer;
    }
    // Dropped unanswered, the hand-off answers "not taken".
    HandOff hand_off(OnceReply<bool>(
        [answer](bool taken) {
            {
                std::lock_guard lock(answer->mutex);
                answer->taken = taken;
            }
            answer->answered_cv.notify_all();
        },
        false));
    on_message(std::move(*message), std::move(hand_off));
    const bool taken = wait_for_answer(answer);
    {
        std::lock_guard lock(mutex_);
        waiting_ = nullptr;
    }
    send_answer(connection, taken ? kInstanceAck : kInstanceRetry);
}

}  // namespace tavro::platform_linux
