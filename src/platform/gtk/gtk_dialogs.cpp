/*
 * Shows a native Save chooser on the main thread and reports one answer. show_save_dialog wraps
 * the caller's callback in a one-shot reply whose default is an error, then hands request and
 * reply to the main loop. show_on_main builds the dialog and passes the reply through the response
 * signal's user data to on_response, which takes it back, answers a path, no path or an error, and
 * releases the dialog.
 */
#include "platform/gtk/gtk_dialogs.h"

#include <gtk/gtk.h>

#include <memory>
#include <utility>

#include "base/once_reply.h"
#include "platform/gtk/compat.h"

namespace tavro::platform_gtk {
namespace {

// The one answer of a dialog; answers an error when it goes away unanswered.
using PendingSave = OnceReply<platform::SaveDialogAnswer>;

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    // Takes back ownership of the heap reply released in show_on_main, so it is freed when this
    // returns, whichever branch runs.
    PendingSave pending = std::move(*std::unique_ptr<PendingSave>(static_cast<PendingSave*>(data)));
    if (response == GTK_RESPONSE_ACCEPT) {
        // Null when the chosen place has no local path, e.g. a remote location.
        GCharPtr file(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)));
        if (file) {
            std::move(pending)(std::optional<std::filesystem::path>(file.get()));
        } else {
            std::move(pending)(fail("save dialog: the chosen place is not a local file"));
        }
    } else {
        // Any response other than accept, cancel or closing the window included, answers an empty
        // path rather than an error.
        std::move(pending)(std::optional<std::filesystem::path>());
    }
    // Drops the reference made by gtk_file_chooser_native_new once the answer has been given.
    g_object_unref(dialog);
}

void show_on_main(platform::SaveDialogRequest request, std::unique_ptr<PendingSave> pending) {
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        "Save", nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (request.start_folder) {
        gtk_file_chooser_set_current_folder(chooser, request.start_folder->c_str());
    }
    if (!request.suggested_name.empty()) {
        gtk_file_chooser_set_current_name(chooser, request.suggested_name.c_str());
    }
    // release() hands the reply to on_response, the only place that frees it.
    g_signal_connect(dialog, "response", G_CALLBACK(&on_response), pending.release());
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace

void GtkDialogs::show_save_dialog(platform::SaveDialogRequest request,
                                  std::move_only_function<void(platform::SaveDialogAnswer)> done) {
    // The second argument is what the reply answers if it is destroyed uncalled, e.g. when the
    // posted task is dropped because the loop has closed.
    auto pending = std::make_unique<PendingSave>(std::move(done),
                                                 fail("save dialog: closed without an answer"));
    platform::run_or_post(loop_,
                          [request = std::move(request), pending = std::move(pending)]() mutable {
                              show_on_main(std::move(request), std::move(pending));
                          });
}

}  // namespace tavro::platform_gtk
