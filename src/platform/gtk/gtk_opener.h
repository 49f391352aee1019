// The system opener: URLs go to the desktop's default handler through GIO (an argument vector,
// never a shell); a file is revealed through the file manager's D-Bus interface
// (org.freedesktop.FileManager1.ShowItems), else its folder is opened.
//
// Thread-safety: stateless; any thread. Errors: open_url answers GIO's text alone, never the URL,
// which may carry what only its handler is meant to see; "reveal <path>: ...".
#pragma once

#include "runtime/platform.h"

namespace tavro::gtk {

class GtkOpener final : public platform::Opener {
public:
    Status open_url(std::string_view url) override;
    Status reveal_path(const std::filesystem::path& path) override;
};

}  // namespace tavro::gtk
