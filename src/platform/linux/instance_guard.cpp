#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/linux/instance_socket.h"
#include "platform/linux/single_instance.h"

namespace tavro::platform_linux {

struct HandOff::State {
    std::mutex mutex;
    std::condition_variable answered_cv;
    std::optional<bool> answer;
};

HandOff& HandOff::operator=(HandOff&& other) noexcept {
    if (this != &other) {
        answer(false);
        state_ = std::move(other.state_);
    }
    return *this;
}

HandOff::~HandOff() {
    answer(false);
}

void HandOff::taken() && {
    answer(true);
}

void HandOff::answer(bool taken) {
    auto state = std::exchange(state_, nullptr);
    if (state == nullptr) return;
    {
        std::lock_guard lock(state->mutex);
        if (!state->answer) state->answer = taken;
    }
    state->answered_cv.notify_all();
}

InstanceGuard::InstanceGuard(InstancePaths paths, int lock_fd, int listen_fd, int wake_read,
                             int wake_write)
    : paths_(std::move(paths)),
      lock_fd_(lock_fd),
      listen_fd_(listen_fd),
      wake_read_(wake_read),
      wake_write_(wake_write) {
    // Launches are read from the start; each waits for the program to take launches.
    listener_ = std::thread([this] { serve(); });
}

InstanceGuard::~InstanceGuard() {
    stop_taking();
    const char stop = 1;
    // A full pipe already holds a wake-up: the listener wakes either way.
    (void)!::write(wake_write_, &stop, 1);  // a full pipe already wakes
    listener_.join();
    ::close(listen_fd_);
    ::close(wake_read_);
    ::close(wake_write_);
    // The socket goes before the lock, so a successor never finds our file after taking over.
    ::unlink(paths_.socket.c_str());
    ::close(lock_fd_);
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
    std::shared_ptr<HandOff::State> waiting;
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
        pollfd entries[2] = {{listen_fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
        if (::poll(entries, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (entries[1].revents != 0) return;
        if ((entries[0].revents & POLLIN) == 0) continue;
        Fd connection(::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC));
        if (connection.get() < 0) continue;
        serve_one(connection.get());
    }
}

InstanceGuard::OnMessage InstanceGuard::wait_for_handler() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !taking_ || on_message_ != nullptr; });
    return taking_ ? on_message_ : nullptr;
}

bool InstanceGuard::wait_for_answer(const std::shared_ptr<HandOff::State>& state) {
    std::unique_lock lock(state->mutex);
    state->answered_cv.wait(lock, [&] {
        if (state->answer) return true;
        std::lock_guard guard_lock(mutex_);
        return !taking_;
    });
    return state->answer.value_or(false);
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
    auto state = std::make_shared<HandOff::State>();
    {
        std::lock_guard lock(mutex_);
        waiting_ = state;
    }
    on_message(std::move(*message), HandOff(state));
    const bool taken = wait_for_answer(state);
    {
        std::lock_guard lock(mutex_);
        waiting_ = nullptr;
    }
    send_answer(connection, taken ? kInstanceAck : kInstanceRetry);
}

}  // namespace tavro::platform_linux
