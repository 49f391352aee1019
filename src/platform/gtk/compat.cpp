/*
 * Implements the GLib and WebKitGTK helpers declared in compat.h: GError text and cancellation
 * checks, a hidden-page throttling switch driven by WebKit's feature list (it compiles to nothing
 * before 2.42), a blocking fetch of the session bus, fire-and-forget script evaluation, colour
 * conversion and copying an RGBA image into a pixbuf. Each function stands alone and none keeps
 * state between calls.
 */
#include "platform/gtk/compat.h"

#include <array>

#include "base/blocking.h"

namespace tavro::platform_gtk {

std::string error_text(const GError* error, std::string_view fallback) {
    // A null error, or one without a message, yields the fallback, so callers may pass whatever
    // error pointer they got back.
    if (error == nullptr || error->message == nullptr) return std::string(fallback);
    return error->message;
}

bool was_cancelled(const GError* error) {
    return error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
}

void set_hidden_page_throttling(WebKitSettings* settings, bool throttle) {
#if WEBKIT_CHECK_VERSION(2, 42, 0)
    // What WebKit does to a page that is not visible; no setting of its own exists for it.
    constexpr std::array<std::string_view, 2> kHiddenPageFeatures = {
        "HiddenPageDOMTimerThrottling", "HiddenPageCSSAnimationSuspension"};
    // The list holds every feature WebKit knows; only identifiers equal to one of the two names
    // are changed, and a name WebKit lacks matches nothing.
    WebKitFeatureList* features = webkit_settings_get_all_features();
    for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
        WebKitFeature* feature = webkit_feature_list_get(features, i);
        const std::string_view id = webkit_feature_get_identifier(feature);
        for (const auto wanted : kHiddenPageFeatures) {
            if (id == wanted) webkit_settings_set_feature_enabled(settings, feature, throttle);
        }
    }
    // Released only after the loop, since each feature pointer comes from this list.
    webkit_feature_list_unref(features);
#else
    (void)settings;  // unused without the feature list
    (void)throttle;  // unused without the feature list
#endif
}

GObjectPtr<GDBusConnection> session_bus_sync(GError** error) {
    // Named so that the checks of base/blocking.h let this wait through.
    const ScopedBlockingCall blocking("connect to the session bus");
    return GObjectPtr<GDBusConnection>(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error));
}

void evaluate_script(WebKitWebView* view, std::string_view script, const char* world) {
    // Callbacks and cancellable are all null, so no result or error ever comes back.
    webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()),
                                        world, nullptr, nullptr, nullptr, nullptr);
}

GdkRGBA to_gdk_rgba(const platform::Rgba& colour) {
    // Each 0–255 channel becomes GDK's 0–1 range, e.g. r = 51 gives 0.2.
    return GdkRGBA{colour.r / 255.0, colour.g / 255.0, colour.b / 255.0, colour.a / 255.0};
}

GObjectPtr<GdkPixbuf> pixbuf_from_image(const RgbaImage& image) {
    if (!image.has_consistent_size()) return nullptr;
    // g_bytes_new copies the pixels, so the pixbuf does not depend on image; the local reference
    // is dropped once the pixbuf holds its own.
    GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
    // The rowstride is four bytes per pixel with alpha, e.g. width 10 gives rows of 40 bytes.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(
        bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
        static_cast<int>(image.height), static_cast<int>(image.width) * 4);
    g_bytes_unref(bytes);
    return GObjectPtr<GdkPixbuf>(pixbuf);
}

}  // namespace tavro::platform_gtk
