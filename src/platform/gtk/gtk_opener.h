// The system opener: a URL goes to the desktop's default handler of its scheme; a file is revealed
// through the file manager's D-Bus interface (org.freedesktop.FileManager1.ShowItems), else the
// program that opens its folder is started. A file that is not there is refused before the file
// manager is asked. Every handler, a link's or a folder's, is started by handler_start.h (the one
// starter of programs, never a copy of this process, never a descriptor of ours; a program
// activated over D-Bus sent its request asynchronously), and nothing waits for the program.
//
// Nothing here holds the main thread, and each request has one time limit, `kOpenerTimeout`, for
// everything it waits for. A reveal looks at the file on a thread of GIO's pool, sends ShowItems
// asynchronously with what is left of the limit, and passes a file manager that does not answer in
// that time, or is not there, over for the folder's program, which gets what is left again. A link's
// handler is found and started on a thread of GIO's pool. A handler activated over D-Bus that has
// not answered when the limit ends has the request: that is no failure. So no thread is held while
// a file manager or a handler takes its time, however many requests are waiting.
//
// Ownership: one per platform; requests still under way when it or the loop ends are dropped: a
// reveal's `done` with them, a link's `done` answered "the program is ending". Thread-safety:
// open_url from any thread (it goes on from the main thread); reveal_path on the main thread (the
// GLib default context). Both `done`s run on the main thread, but a link's asked for once the loop
// has ended, answered where it was asked. Errors: open_url answers the system's text alone, never the URL, which
// may carry what only its handler is meant to see; "reveal <path>: ..." ("reveal /d/a.pdf: No such
// file or directory" for a file deleted since; "reveal /d/a.pdf: open file:///d: No application is
// registered as handling this file" where no program opens folders).
#pragma once

#include <chrono>
#include <memory>

#include "platform/gtk/gtk_main_loop.h"
#include "runtime/platform.h"

namespace tavro::platform_gtk {

inline constexpr std::chrono::milliseconds kOpenerTimeout{3000};

class GtkOpener final : public platform::Opener {
public:
    // `timeout`: a request's limit, counted from reveal_path or open_url. The jobs of GIO's pool
    // come back through `loop`.
    explicit GtkOpener(GtkMainLoop& loop, std::chrono::milliseconds timeout = kOpenerTimeout);
    ~GtkOpener() override;
    GtkOpener(const GtkOpener&) = delete;
    GtkOpener& operator=(const GtkOpener&) = delete;

    void open_url(std::string_view url, std::move_only_function<void(Status)> done) override;
    void reveal_path(const std::filesystem::path& path,
                     std::move_only_function<void(Status)> done) override;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace tavro::platform_gtk
