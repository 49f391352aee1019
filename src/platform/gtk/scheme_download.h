// Downloads of the program's own schemes ("app"), which WebKit cannot make itself (its network
// process does not know the schemes the program answers: the download fails with "The URL can't
// be shown", or never starts when a response is turned into a download).
//
// The backend makes them instead, with the same two notifications as a WebKit download, so the
// webview's download hooks cannot tell them apart: Requested (with no proposed name: the hook names
// the file from the URL) and its decision, then the scheme's own handler answers a GET of the URL,
// the body is written on a thread of GIO's pool (run_on_pool), and Finished reports the outcome.
//
// The file is whole or not there: the body goes to a file of the destination's folder that has no
// name yet, is flushed, and only then takes the destination's name, never over an existing file
// (files::write_new_user_file); a write cut short, by a quit or a kill, leaves nothing. On a file
// system without nameless files (a vfat stick) it goes to a hidden temporary sibling instead; the
// program's end does not wait for GIO's pool, so such a write may be cut short by it:
// `UnfinishedDownloads::abandon`, at the backend's end, removes the temporaries still being
// written. A quit leaves the whole file or none; there a kill may leave a hidden temporary, never a
// short file under the destination's name.
//
// Thread rule: start_scheme_download on the main thread; the hooks are called on the main thread.
// Ownership: the download holds copies of the hooks and the handler until it ends; a download still
// running when the loop ends is dropped without its Finished notification. The jobs share the
// UnfinishedDownloads with the backend (they may outlive it).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "platform/gtk/gtk_main_loop.h"
#include "runtime/platform_webview.h"

namespace tavro::platform_gtk {

// The temporaries of the downloads being written. Any thread.
class UnfinishedDownloads {
public:
    // Notes the temporary a write is about to make; false once the program is ending (the write
    // is not to begin).
    [[nodiscard]] bool add(const std::string& temporary);
    // The write has ended: its temporary has its final name, or is gone.
    void remove(const std::string& temporary);
    // The program is ending: every temporary noted is removed (a write cut short leaves no file),
    // and no write begins from now on. A write that still finishes before the process ends gives
    // its whole file.
    void abandon();

private:
    std::mutex mutex_;
    bool abandoned_ = false;
    std::set<std::string> temporaries_;
};

// The scheme of `uri` in lower case ("app" for "APP://localhost/x"); empty when it has none.
[[nodiscard]] std::string uri_scheme(std::string_view uri);

void start_scheme_download(GtkMainLoop& loop, std::shared_ptr<UnfinishedDownloads> unfinished,
                           platform::SchemeHandler handler, const platform::WebviewHooks& hooks,
                           std::string uri, std::string webview_label);

}  // namespace tavro::platform_gtk
