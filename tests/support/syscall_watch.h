// Sees the file-system calls that make data last (fsync, fdatasync), remove a name (unlink,
// unlinkat), rename (rename, renameat, renameat2) and give a file a new name (linkat), and where asked at its installation writes
// (write, pwrite64), made by any thread of the test process, and can make one of them fail or hold
// it for the rest of the process: the kernel's own seccomp user notification, so the program under
// test runs unchanged and really makes each call.
//
// Installed once per process on first use and never removed (a seccomp filter cannot be): a thread
// of its own answers every watched call for the rest of the process, letting it run or failing it
// with the errno a rule names. Run each test in a process of its own (gtest_discover_tests does),
// and start no child process after the first use: a child keeps the filter and loses the thread
// that answers it.
//
// `instance()` is nullptr, with the reason, where the kernel or the sandbox refuses the filter; a
// test skips then. Threads: every method from any thread.
#pragma once

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavro::testing {

struct SyscallEvent {
    enum class Kind { Sync, Remove, Rename, Link, Write };
    Kind kind = Kind::Sync;
    std::string path;     // what was synced, removed or written, or the name renamed or linked
    std::string to;       // the new name of a rename or a link
    bool folder = false;  // a sync of a folder
    int failed_with = 0;  // the errno a rule made it fail with; 0 when it ran
};

class SyscallWatch {
public:
    // Answers the errno a call is to fail with, 0 to let it run, or kHold to keep it waiting for
    // as long as the process lives (the other calls are answered meanwhile). Called on the watch's
    // thread while the calling thread waits: it must not make a watched call itself (with writes
    // watched, that includes waking another thread's loop).
    using Rule = std::function<int(const SyscallEvent&)>;
    static constexpr int kHold = -1;

    // The process's watch, installed on first use; nullptr (and `why`) when it cannot be.
    static SyscallWatch* instance(std::string& why) { return instance(why, false); }
    // The same, with writes watched too; nullptr when the watch was installed without them.
    static SyscallWatch* instance_with_writes(std::string& why) { return instance(why, true); }

    // From now on every watched call is recorded (the earlier record is dropped).
    void start_recording() {
        std::lock_guard lock(mutex_);
        events_.clear();
        recording_ = true;
    }
    [[nodiscard]] std::vector<SyscallEvent> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // Every later watched call is put to `rule` (an empty rule lets every call run).
    void set_rule(Rule rule) {
        std::lock_guard lock(mutex_);
        rule_ = std::move(rule);
    }

private:
    SyscallWatch() = default;

    // Hands the answering thread its listener (-1: there is none, and the thread ends).
    void start_answering(int listener) {
        {
            std::lock_guard lock(mutex_);
            listener_ = listener;
        }
        listener_set_.notify_all();
    }

    static SyscallWatch* instance(std::string& why, bool writes) {
        static std::string reason;
        static const bool with_writes = writes;
        static SyscallWatch* watch = install(reason, writes);
        why = reason;
        if (watch != nullptr && writes && !with_writes) {
            why = "the watch was installed without writes";
            return nullptr;
        }
        return watch;
    }

    static SyscallWatch* install(std::string& why, bool writes) {
#if defined(__x86_64__)
        constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
        constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#else
        why = "no seccomp watch for this architecture";
        return nullptr;
#endif
        std::vector<unsigned> watched = watched_calls();
        if (writes) {
            watched.push_back(SYS_write);
            watched.push_back(SYS_pwrite64);
        }
        std::vector<sock_filter> program;
        program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0));
        program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
        program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
        for (std::size_t i = 0; i < watched.size(); ++i) {
            // A match jumps over the remaining tests and the "allow" to the "notify".
            const auto skip = static_cast<unsigned char>(watched.size() - i);
            program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, watched[i], skip, 0));
        }
        program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
        program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF));
        sock_fprog fprog{static_cast<unsigned short>(program.size()), program.data()};

        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
            why = std::string("no_new_privs: ") + std::strerror(errno);
            return nullptr;
        }
        // The answering thread first: once the filter is in, a watched call made before it ran
        // would wait for ever (the sanitizers' own checks write while a thread is made).
        auto* watch = new SyscallWatch();  // lives as long as the filter
        std::thread(&SyscallWatch::answer_calls, watch).detach();
        // Every thread of the process, those already running included.
        const long listener =
            ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER,
                      SECCOMP_FILTER_FLAG_NEW_LISTENER | SECCOMP_FILTER_FLAG_TSYNC |
                          SECCOMP_FILTER_FLAG_TSYNC_ESRCH,
                      &fprog);
        if (listener < 0) {
            why = std::string("seccomp user notification: ") + std::strerror(errno);
            watch->start_answering(-1);
            return nullptr;
        }
        watch->start_answering(static_cast<int>(listener));
        return watch;
    }

    static std::vector<unsigned> watched_calls() {
        std::vector<unsigned> calls = {SYS_fsync, SYS_fdatasync, SYS_unlinkat, SYS_renameat2,
                                       SYS_linkat};
#ifdef SYS_unlink
        calls.push_back(SYS_unlink);
#endif
#ifdef SYS_rename
        calls.push_back(SYS_rename);
#endif
#ifdef SYS_renameat
        calls.push_back(SYS_renameat);
#endif
        return calls;
    }

    // The path an open descriptor of this process names (threads share the descriptor table).
    static std::string fd_path(long fd) {
        if (fd == AT_FDCWD) {
            char cwd[4096];
            return ::getcwd(cwd, sizeof cwd) != nullptr ? std::string(cwd) : std::string();
        }
        char target[4096];
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
        return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
    }

    // A name relative to a folder descriptor, as the call would resolve it. The caller waits in the
    // call, so its string is alive (and in this process's memory).
    static std::string at_path(long dirfd, unsigned long long name) {
        const std::string text(reinterpret_cast<const char*>(name));
        if (text.starts_with("/")) return text;
        return fd_path(dirfd) + "/" + text;
    }

    static SyscallEvent describe(const seccomp_data& call) {
        SyscallEvent event;
        const auto* a = call.args;
        const long nr = call.nr;
        if (nr == SYS_fsync || nr == SYS_fdatasync) {
            event.kind = SyscallEvent::Kind::Sync;
            event.path = fd_path(static_cast<int>(a[0]));
            struct stat st {};
            event.folder = ::fstat(static_cast<int>(a[0]), &st) == 0 && S_ISDIR(st.st_mode);
        } else if (nr == SYS_unlinkat) {
            event.kind = SyscallEvent::Kind::Remove;
            event.path = at_path(static_cast<int>(a[0]), a[1]);
        } else if (nr == SYS_renameat2) {
            event.kind = SyscallEvent::Kind::Rename;
            event.path = at_path(static_cast<int>(a[0]), a[1]);
            event.to = at_path(static_cast<int>(a[2]), a[3]);
        } else if (nr == SYS_linkat) {
            event.kind = SyscallEvent::Kind::Link;
            event.path = at_path(static_cast<int>(a[0]), a[1]);
            event.to = at_path(static_cast<int>(a[2]), a[3]);
        } else if (nr == SYS_write || nr == SYS_pwrite64) {
            event.kind = SyscallEvent::Kind::Write;
            event.path = fd_path(static_cast<int>(a[0]));
        }
#ifdef SYS_unlink
        if (nr == SYS_unlink) {
            event.kind = SyscallEvent::Kind::Remove;
            event.path = at_path(AT_FDCWD, a[0]);
        }
#endif
#ifdef SYS_rename
        if (nr == SYS_rename) {
            event.kind = SyscallEvent::Kind::Rename;
            event.path = at_path(AT_FDCWD, a[0]);
            event.to = at_path(AT_FDCWD, a[1]);
        }
#endif
#ifdef SYS_renameat
        if (nr == SYS_renameat) {
            event.kind = SyscallEvent::Kind::Rename;
            event.path = at_path(static_cast<int>(a[0]), a[1]);
            event.to = at_path(static_cast<int>(a[2]), a[3]);
        }
#endif
        return event;
    }

    void answer_calls() {
        int listener = -1;
        {
            std::unique_lock lock(mutex_);
            listener_set_.wait(lock, [this] { return listener_ != kNotYet; });
            listener = listener_;
        }
        if (listener < 0) return;
        for (;;) {
            seccomp_notif request;
            std::memset(&request, 0, sizeof request);
            if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &request) != 0) {
                if (errno == EINTR || errno == ENOENT) continue;
                return;
            }
            SyscallEvent event = describe(request.data);
            {
                std::lock_guard lock(mutex_);
                if (rule_) event.failed_with = rule_(event);
                if (event.failed_with == kHold) {
                    // Never answered: the call waits until the process ends.
                    event.failed_with = 0;
                    if (recording_) events_.push_back(event);
                    continue;
                }
                if (recording_) events_.push_back(event);
            }
            seccomp_notif_resp response;
            std::memset(&response, 0, sizeof response);
            response.id = request.id;
            if (event.failed_with != 0) {
                response.error = -event.failed_with;
            } else {
                response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
            }
            // ENOENT: the caller went away meanwhile (a signal); nothing to answer.
            (void)::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response);
        }
    }

    static constexpr int kNotYet = -2;
    mutable std::mutex mutex_;
    std::condition_variable listener_set_;
    int listener_ = kNotYet;
    bool recording_ = false;
    std::vector<SyscallEvent> events_;
    Rule rule_;
};

}  // namespace tavro::testing
