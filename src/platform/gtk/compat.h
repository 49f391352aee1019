// Version shims and small GLib helpers for the GTK backend: every check of a GTK, GLib or WebKitGTK
// version lives here, so the rest of the backend reads as if one version existed.
//
// The backend needs WebKitGTK 2.40 (script message handlers with a reply, evaluate_javascript, the
// body of a custom-scheme request) and builds against 4.1 (libsoup 3). Newer abilities (feature
// flags, since 2.42) are used when present and skipped when not.
//
// Thread rule: the WebKit helpers run on the main thread; the GLib helpers anywhere.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <string_view>

#include "runtime/platform_window.h"

#if !WEBKIT_CHECK_VERSION(2, 40, 0)
#error "the GTK backend needs WebKitGTK 2.40 or newer (script message replies, request bodies)"
#endif

namespace tavro::platform_gtk {

// Releases a GObject reference.
struct GObjectUnref {
    void operator()(gpointer object) const {
        if (object != nullptr) g_object_unref(object);
    }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// Frees a GError.
struct GErrorFree {
    void operator()(GError* error) const {
        if (error != nullptr) g_error_free(error);
    }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

// Frees memory from g_malloc.
struct GFree {
    void operator()(gpointer memory) const { g_free(memory); }
};
using GCharPtr = std::unique_ptr<char, GFree>;

// The session bus connection, waited for here: a blocking call (base/blocking.h), made at start-up
// (once the desktop session check has opened the bus, it is at hand) and kept. Null, with the
// error, when there is no bus. Any thread.
[[nodiscard]] GObjectPtr<GDBusConnection> session_bus_sync(GError** error);

// The message of a GError, or `fallback` when there is none.
[[nodiscard]] std::string error_text(const GError* error,
                                     std::string_view fallback = "unknown error");

// Whether `error` says its call was cancelled (the cancellable of a caller that is gone).
[[nodiscard]] bool was_cancelled(const GError* error);

// Keeps the page's timers and animations at full speed while its window is hidden or covered
// (false: WebKit's usual throttling of hidden pages).
void set_hidden_page_throttling(WebKitSettings* settings, bool throttle);

// Runs `script` in the main frame of the view's current document, in the page's own script world
// or in the one named `world`; nothing comes back.
void evaluate_script(WebKitWebView* view, std::string_view script, const char* world = nullptr);

// The GdkRGBA of a platform colour.
[[nodiscard]] GdkRGBA to_gdk_rgba(const platform::Rgba& colour);

// A pixbuf holding a copy of `image`, or null when its size does not match its bytes.
[[nodiscard]] GObjectPtr<GdkPixbuf> pixbuf_from_image(const RgbaImage& image);

}  // namespace tavro::platform_gtk
