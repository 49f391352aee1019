// A program that downloads a file of its own scheme from a real WebKit page and ends while the
// download's write is held at one moment, as the program ends when the user quits: its loop ends,
// its windows and tray go, the App and the desktop backend are shut down and destroyed, and it
// returns from main, leaving the jobs of GIO's pool as they are. For download_end_test.cpp.
//
//   download_end_program <Downloads folder> <moment> <log file>
//   moment: before-work  the job is held before it writes anything
//           bytes        the first write of the file's bytes is held (the kernel keeps the call
//                        waiting: seccomp user notification)
//           name         the link (or rename) that gives the file its name is held (likewise)
//           after-work   the job is held once it has done its work, its result not yet back
//
// The program quits once the write is held there, or once the download's job has ended without
// coming to it. It writes to the log "held {moment}" or "never held", then "ended" after its end.
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "platform/gtk/gtk_platform.h"
#include "platform/gtk/pool_work.h"
#include "runtime/app.h"
#include "support/syscall_watch.h"

namespace {

using namespace tavro;

constexpr std::size_t kBodyBytes = 8 * 1024 * 1024;

constexpr std::string_view kPage = R"(<!doctype html><body><script>
    const link = document.createElement("a");
    link.href = "/big.bin";
    link.download = "big.bin";
    document.body.appendChild(link);
    link.click();
  </script></body>)";

std::string log_file;

void tell(const std::string& line) {
    std::ofstream(log_file, std::ios::app) << line << "\n";
}

// Whether the write came to its moment, or its job ended without coming to it.
class Moment {
public:
    void reached() { settle(true); }
    void passed() { settle(false); }
    // Waits until one of the two; whether the moment was reached.
    bool wait() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return settled_; });
        return reached_;
    }

private:
    void settle(bool reached) {
        {
            std::lock_guard lock(mutex_);
            if (settled_) return;
            settled_ = true;
            reached_ = reached;
        }
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    bool settled_ = false;
    bool reached_ = false;
};

// Holds the download's job before or after its work, when that is the moment; tells when the job
// has ended.
class JobWatch final : public platform_gtk::PoolJobWatch {
public:
    JobWatch(std::string moment, Moment& seen) : moment_(std::move(moment)), seen_(seen) {}

    void before_work(std::string_view job) override { hold_at("before-work", job); }
    void after_work(std::string_view job) override { hold_at("after-work", job); }
    void over(std::string_view job) override {
        if (job == "download") seen_.passed();
    }

private:
    void hold_at(std::string_view here, std::string_view job) {
        if (job != "download" || here != moment_) return;
        seen_.reached();
        while (true) ::pause();
    }

    const std::string moment_;
    Moment& seen_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    const std::filesystem::path downloads = argv[1];
    const std::string moment = argv[2];
    log_file = argv[3];
    // Both outlive main: the jobs they hold are still there when the process ends.
    auto& seen = *new Moment();
    platform_gtk::watch_pool_jobs(new JobWatch(moment, seen));

    auto platform = platform_gtk::GtkPlatform::create({});
    if (!platform) {
        tell("no desktop session: " + platform.error());
        return 3;
    }
    AppHandle app = App::create(std::move(*platform), {});
    const platform::Bytes body = [] {
        platform::Bytes bytes(kBodyBytes);
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<std::uint8_t>(i % 251);
        return bytes;
    }();
    const std::string page(kPage);
    if (!app->platform().windows().register_scheme("app", [&](platform::SchemeRequest request,
                                                              platform::SchemeResponder respond) {
            if (request.url == "app://localhost/big.bin") {
                std::move(respond)({200, {{"Content-Type", "application/octet-stream"}}, body});
                return;
            }
            std::move(respond)(
                {200, {{"Content-Type", "text/html"}}, platform::Bytes(page.begin(), page.end())});
        })) {
        return 4;
    }
    platform::WindowOptions options{
        .label = "main", .title = "Download", .url = "app://localhost/download.html"};
    options.hooks.on_download_requested = [&](platform::DownloadEvent,
                                              platform::DownloadDecision decide) {
        // The kernel's watch, from here on: WebKit's own processes run already, and none is
        // started after it.
        if (moment == "bytes" || moment == "name") {
            std::string why;
            auto* watch = testing::SyscallWatch::instance_with_writes(why);
            if (watch == nullptr) {
                tell("no seccomp watch: " + why);
                std::exit(5);
            }
            const std::string folder = downloads.string() + "/";
            const std::string named = (downloads / "big.bin").string();
            watch->set_rule([&seen, moment, folder, named,
                             held = false](const testing::SyscallEvent& call) mutable -> int {
                using Kind = testing::SyscallEvent::Kind;
                const bool here = moment == "bytes"
                                      ? call.kind == Kind::Write && call.path.starts_with(folder)
                                      : (call.kind == Kind::Link || call.kind == Kind::Rename) &&
                                            call.to == named;
                if (!here || held) return 0;
                held = true;
                seen.reached();
                return testing::SyscallWatch::kHold;
            });
        }
        std::move(decide)((downloads / "big.bin").string());
    };
    options.hooks.on_download_finished = [](const platform::DownloadEvent& event) {
        tell(event.succeeded ? "finished" : "failed");
    };
    if (!app->create_window(std::move(options))) return 6;

    // Quits once the write is held, or its job has ended: from a thread of its own, never from
    // the watch's (a post to the loop writes to its wake-up, a call the watch itself answers).
    std::thread quitter([&] {
        tell(seen.wait() ? "held " + moment : "never held");
        app->post_to_main([weak = WeakAppHandle(app)] {
            if (auto strong = weak.lock()) strong->exit(0);
        });
    });
    const int exit_code = app->run();
    quitter.join();
    // The end, in the program's order.
    app->close_windows_and_tray();
    app->shutdown();
    app.reset();
    tell("ended");
    return exit_code;
}
