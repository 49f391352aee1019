// The system opener: URLs go to the desktop's default handler through GIO (an argument vector,
// never a shell); a file is revealed through the file manager's D-Bus interface
// (org.freedesktop.FileManager1.ShowItems, waited for at most 3 s), else its folder is opened. A
// file that is not there is refused before the file manager is asked.
//
// Thread-safety: stateless; any thread, but reveal_path waits for the file manager: never on the
// main thread. Errors: open_url answers GIO's text alone, never the URL, which may carry what only
// its handler is meant to see; "reveal <path>: ..." ("reveal /d/a.pdf: No such file or directory"
// for a file deleted since).
#pragma once

#include "runtime/platform.h"

namespace tavro::gtk {

class GtkOpener final : public platform::Opener {
public:
    Status open_url(std::string_view url) override;
    Status reveal_path(const std::filesystem::path& path) override;
};

}  // namespace tavro::gtk
