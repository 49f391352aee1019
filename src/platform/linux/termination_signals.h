// SIGINT and SIGTERM as the runtime's TerminationRequests, for every Linux backend.
//
// The signal handler does only what a handler may: it writes the signal's number to a pipe and
// gives every watched signal its default action back, so that the next one ends the process at
// once. A watcher thread reads the pipe and calls the program's handler, which posts the quit to
// the event loop. The pipe is made once per process and never closed (a handler may run at any
// moment); only one watcher at a time owns the signals.
//
// Ownership: one per platform; destroying it stops watching. Thread rules: watch and stop from
// any thread. Errors: "termination signals: {what}: {os text}".
#pragma once

#include <atomic>
#include <csignal>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "base/fd.h"
#include "runtime/platform_system.h"

namespace tavro::platform_linux {

class TerminationSignals final : public platform::TerminationRequests {
public:
    TerminationSignals() = default;
    ~TerminationSignals() override;
    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

    Status watch(std::function<void(int signal_number)> on_request) override;
    void stop() override;

private:
    struct Former {
        int signal_number;
        struct sigaction action;
    };

    void serve(int stop_fd, std::function<void(int)> on_request);

    std::mutex mutex_;
    bool watching_ = false;
    std::vector<Former> former_;
    files::UniqueFd stop_write_;
    std::thread watcher_;
};

}  // namespace tavro::platform_linux
