// The system opener: URLs go to the desktop's default handler through GIO (an argument vector,
// never a shell); a file is revealed through the file manager's D-Bus interface
// (org.freedesktop.FileManager1.ShowItems), else its folder is opened. A file that is not there is
// refused before the file manager is asked.
//
// A reveal never holds the main thread and has one time limit, `kRevealTimeout`, for everything it
// waits for: the file is looked at on a thread of GIO's pool, ShowItems goes out asynchronously
// with what is left of the limit, and a file manager that does not answer in that time, or is not
// there, is passed over for the folder. The folder's program is found on a thread of GIO's pool
// and started there without a copy of this process (platform_linux::start_program; GIO's own
// launch forks, and a fork of this large process holds every thread that allocates, the GTK
// thread among them); a program activated over D-Bus is sent its request by GIO. The reveal is
// answered once the program has started, and nothing waits for that program, so one that is
// itself activated over D-Bus and never answers costs the reveal nothing. So no thread is held
// while the file manager takes its time, however many reveals are waiting.
//
// Ownership: one per platform; reveals still under way when it is destroyed are dropped (their
// `done` with them). Thread-safety: open_url from any thread; reveal_path on the main thread (the
// GLib default context), where `done` runs too. Errors: open_url answers GIO's text alone, never
// the URL, which may carry what only its handler is meant to see; "reveal <path>: ..." ("reveal
// /d/a.pdf: No such file or directory" for a file deleted since; "reveal /d/a.pdf: open file:///d:
// No application is registered as handling this file" where no program opens folders).
#pragma once

#include <chrono>
#include <memory>

#include "runtime/platform.h"

namespace tavro::platform_gtk {

inline constexpr std::chrono::milliseconds kRevealTimeout{3000};

class GtkOpener final : public platform::Opener {
public:
    // `reveal_timeout`: a reveal's limit, counted from reveal_path; the file manager gets what the
    // look at the file has left of it.
    explicit GtkOpener(std::chrono::milliseconds reveal_timeout = kRevealTimeout);
    ~GtkOpener() override;
    GtkOpener(const GtkOpener&) = delete;
    GtkOpener& operator=(const GtkOpener&) = delete;

    Status open_url(std::string_view url) override;
    void reveal_path(const std::filesystem::path& path,
                     std::move_only_function<void(Status)> done) override;

    struct Reveals;

private:
    std::shared_ptr<Reveals> reveals_;
};

}  // namespace tavro::platform_gtk
