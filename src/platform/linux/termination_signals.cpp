#include "platform/linux/termination_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

#include "base/fd.h"
#include "base/files.h"

namespace tavro::platform_linux {
namespace {

constexpr std::array<int, 2> kWatched = {SIGINT, SIGTERM};

// The process's one pipe from the handler to the watcher, and the owner of the signals. The pipe is
// made once and never closed: a handler may write to it at any moment until the process ends, so no
// owner may close it under the handler (the one descriptor `UniqueFd` does not hold).
std::once_flag g_pipe_once;
int g_pipe[2] = {-1, -1};
std::atomic<int> g_pipe_write{-1};
std::atomic<TerminationSignals*> g_owner{nullptr};

std::string signals_failure(std::string_view what, int error_number) {
    return with_context("termination signals", files::os_failure(what, error_number));
}

// Async-signal-safe only: write(2), sigaction(2), errno.
void on_signal(int signal_number) {
    const int saved_errno = errno;
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    for (int watched : kWatched) ::sigaction(watched, &default_action, nullptr);
    const unsigned char byte = static_cast<unsigned char>(signal_number);
    const int fd = g_pipe_write.load(std::memory_order_relaxed);
    if (fd >= 0) (void)!::write(fd, &byte, 1);  // a full pipe already wakes
    errno = saved_errno;
}

void drain(int fd) {
    unsigned char buffer[64];
    while (::read(fd, buffer, sizeof(buffer)) > 0) {
    }
}

}  // namespace

TerminationSignals::~TerminationSignals() {
    stop();
}

Status TerminationSignals::watch(std::function<void(int signal_number)> on_request) {
    std::call_once(g_pipe_once, [] {
        if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) == 0) g_pipe_write.store(g_pipe[1]);
    });
    if (g_pipe_write.load() < 0) return fail(signals_failure("pipe", errno));
    TerminationSignals* expected = nullptr;
    if (!g_owner.compare_exchange_strong(expected, this)) {
        return fail(with_context("termination signals", "already watched"));
    }
    std::lock_guard lock(mutex_);
    int stop_pipe[2] = {-1, -1};
    if (::pipe2(stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        g_owner.store(nullptr);
        return fail(signals_failure("pipe", errno));
    }
    files::UniqueFd stop_read(stop_pipe[0]);
    files::UniqueFd stop_write(stop_pipe[1]);
    // A request that came before (to an earlier watcher) is not this one's.
    drain(g_pipe[0]);
    struct sigaction action {};
    action.sa_handler = &on_signal;
    sigemptyset(&action.sa_mask);
    for (int watched : kWatched) sigaddset(&action.sa_mask, watched);
    action.sa_flags = SA_RESTART;
    for (int watched : kWatched) {
        Former former{watched, {}};
        if (::sigaction(watched, nullptr, &former.action) != 0) continue;
        // A launcher that started us with the signal ignored meant it.
        if (former.action.sa_handler == SIG_IGN) continue;
        if (::sigaction(watched, &action, nullptr) == 0) former_.push_back(former);
    }
    watching_ = true;
    stop_write_ = std::move(stop_write);
    // The read end goes with the watcher.
    watcher_ = std::thread(
        [this, stop_read = std::move(stop_read), on_request = std::move(on_request)]() mutable {
            serve(stop_read.get(), std::move(on_request));
        });
    return {};
}

void TerminationSignals::stop() {
    std::thread watcher;
    {
        std::lock_guard lock(mutex_);
        if (!watching_) return;
        watching_ = false;
        for (const Former& former : former_) {
            ::sigaction(former.signal_number, &former.action, nullptr);
        }
        former_.clear();
        const char byte = 1;
        (void)!::write(stop_write_.get(), &byte, 1);  // a full pipe already wakes
        watcher = std::move(watcher_);
    }
    watcher.join();
    std::lock_guard lock(mutex_);
    stop_write_.reset();
    g_owner.store(nullptr);
}

void TerminationSignals::serve(int stop_fd, std::function<void(int)> on_request) {
    while (true) {
        pollfd entries[2] = {{g_pipe[0], POLLIN, 0}, {stop_fd, POLLIN, 0}};
        if (::poll(entries, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (entries[1].revents != 0) return;
        if ((entries[0].revents & POLLIN) == 0) continue;
        unsigned char byte = 0;
        if (::read(g_pipe[0], &byte, 1) == 1 && on_request) on_request(byte);
    }
}

}  // namespace tavro::platform_linux
