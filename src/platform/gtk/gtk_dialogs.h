// The Save dialog as GtkFileChooserNative (the desktop portal's dialog where one runs), asking
// before it overwrites a file.
//
// Thread-safety: show_save_dialog from any thread (the dialog is shown on the main thread); the
// answer comes once, on the main thread. A dialog that can no longer be shown (the main loop has
// ended) answers an error.
#pragma once

#include "platform/gtk/gtk_main_loop.h"
#include "runtime/platform.h"

namespace tavro::platform_gtk {

class GtkDialogs final : public platform::Dialogs {
public:
    explicit GtkDialogs(GtkMainLoop& loop) : loop_(loop) {}

    void show_save_dialog(platform::SaveDialogRequest request,
                          std::move_only_function<void(platform::SaveDialogAnswer)> done) override;

private:
    GtkMainLoop& loop_;
};

}  // namespace tavro::platform_gtk
