#include "platform/gtk/gtk_tray.h"

#include <fcntl.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/diagnostics.h"
#include "base/fd.h"
#include "base/files.h"
#include "platform/gtk/compat.h"
#include "platform/gtk/pool_work.h"
#include "platform/linux/private_folder.h"

namespace tavro::platform_gtk {
namespace {

constexpr std::string_view kRemovedText = "tray: the icon was removed";
constexpr std::string_view kReplacedText = "tray: a later image took its place";

// Writes `bytes` as a new file at `path` (mode 0600): whatever had the name before, a planted link
// included, is removed first, and the file is created exclusively, so nothing is written through a
// link. On a thread of GIO's pool.
Status write_new_file(const std::filesystem::path& path, const gchar* bytes, gsize size) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return fail(files::os_failure("remove", path, errno));
    }
    files::UniqueFd fd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) return fail(files::os_failure("create", path, errno));
    int error_number = files::write_all(fd.get(), std::string_view(bytes, size));
    if (const int closed = fd.close_reporting_errno(); error_number == 0) error_number = closed;
    if (error_number != 0) {
        ::unlink(path.c_str());
        return fail(files::os_failure("write", path, error_number));
    }
    return {};
}

// The image as a PNG file in the private folder `folder`, named `file`. On a thread of GIO's pool:
// the folder's check, the encoding and the writing never hold the main thread.
Status write_image_file(const RgbaImage& image, const std::filesystem::path& folder,
                        const std::filesystem::path& file) {
    // Another user must not choose where the images go, nor what they overwrite.
    TAVRO_TRY(context("tray", platform_linux::make_private_folder(folder, ::geteuid())));
    auto pixbuf = pixbuf_from_image(image);
    if (!pixbuf) return fail("tray: the icon's size does not match its pixels");
    gchar* raw_png = nullptr;
    gsize png_size = 0;
    GError* raw_error = nullptr;
    const gboolean encoded =
        gdk_pixbuf_save_to_buffer(pixbuf.get(), &raw_png, &png_size, "png", &raw_error, nullptr);
    GCharPtr png(raw_png);
    GErrorPtr error(raw_error);
    if (!encoded) return fail(with_context("tray", error_text(error.get())));
    return context("tray", write_new_file(file, png.get(), png_size));
}

// Removes an image the indicator no longer shows, on a thread of GIO's pool.
void remove_image_file(GtkMainLoop& loop, std::filesystem::path file) {
    if (file.empty()) return;
    run_on_pool(
        loop, "tray image",
        [file = std::move(file)] {
            std::error_code ignored;
            std::filesystem::remove(file, ignored);
        },
        [] {});
}

// Whether a status icon, the indicator's fallback without a StatusNotifier host, can work here: it
// lives in an X11 system tray, which a Wayland session does not have.
bool status_icons_can_work() {
    GdkDisplay* display = gdk_display_get_default();
    const GType x11_display = g_type_from_name("GdkX11Display");
    return display != nullptr && x11_display != 0 &&
           G_TYPE_CHECK_INSTANCE_TYPE(display, x11_display);
}

// The indicator, which asks for its status-icon fallback only where one can work. On Wayland
// without a tray host (GNOME's default session) the fallback shows nothing and warns at every
// start; there the item simply waits for a host to appear.
struct TrayIndicator {
    AppIndicator parent;
};
struct TrayIndicatorClass {
    AppIndicatorClass parent_class;
};

GtkStatusIcon* (*indicator_fallback)(AppIndicator*) = nullptr;

GtkStatusIcon* fallback_where_it_works(AppIndicator* indicator) {
    if (!status_icons_can_work() || indicator_fallback == nullptr) return nullptr;
    return indicator_fallback(indicator);
}

G_DEFINE_TYPE(TrayIndicator, tray_indicator, APP_INDICATOR_TYPE)

void tray_indicator_class_init(TrayIndicatorClass* klass) {
    AppIndicatorClass* indicator_class = &klass->parent_class;
    indicator_fallback = indicator_class->fallback;
    indicator_class->fallback = &fallback_where_it_works;
}

void tray_indicator_init(TrayIndicator*) {}

AppIndicator* new_indicator(const std::string& desktop_id) {
    // As app_indicator_new builds it: the id, the category by its nick, no icon name yet.
    return APP_INDICATOR(g_object_new(tray_indicator_get_type(), "id", desktop_id.c_str(),
                                      "category", "ApplicationStatus", "icon-name", "", nullptr));
}

class GtkTrayIcon final : public platform::TrayIcon,
                          public std::enable_shared_from_this<GtkTrayIcon> {
public:
    GtkTrayIcon(GtkMainLoop& loop, platform::TrayOptions options, const std::string& desktop_id,
                std::filesystem::path image_folder)
        : loop_(loop), options_(std::move(options)), image_folder_(std::move(image_folder)) {
        indicator_.reset(new_indicator(desktop_id));
        menu_ = gtk_menu_new();
        g_object_ref_sink(menu_);
        for (const auto& item : options_.menu) add_menu_item(item);
        gtk_widget_show_all(menu_);
        app_indicator_set_menu(indicator_.get(), GTK_MENU(menu_));
        if (first_item_ != nullptr) {
            app_indicator_set_secondary_activate_target(indicator_.get(), first_item_);
        }
        app_indicator_set_title(indicator_.get(), options_.tooltip.c_str());
        app_indicator_set_status(indicator_.get(), APP_INDICATOR_STATUS_ACTIVE);
    }
    ~GtkTrayIcon() override { g_object_unref(menu_); }
    GtkTrayIcon(const GtkTrayIcon&) = delete;
    GtkTrayIcon& operator=(const GtkTrayIcon&) = delete;

    [[nodiscard]] const std::string& id() const override { return options_.id; }

    // Hosts hide a passive item at once; letting the indicator go takes it off the bus. The
    // program is ending (its loop has ended): the image file goes here and now.
    void remove() {
        if (indicator_ == nullptr) return;
        app_indicator_set_status(indicator_.get(), APP_INDICATOR_STATUS_PASSIVE);
        indicator_.reset();
        if (!previous_file_.empty()) std::filesystem::remove(previous_file_, ignored_);
        previous_file_.clear();
    }

    // The image is written into its file on a thread of GIO's pool, and shown once it is there,
    // unless a later image (or none) was asked for meanwhile: the last one asked for wins, and
    // the files of the others go.
    Status set_icon(std::optional<RgbaImage> icon, IconShown shown) override {
        if (indicator_ == nullptr) return fail(std::string(kRemovedText));
        const unsigned serial = ++image_serial_;
        if (!icon) {
            app_indicator_set_icon_full(indicator_.get(), "", options_.tooltip.c_str());
            remove_image_file(loop_, std::exchange(previous_file_, {}));
            if (shown) shown({});
            return {};
        }
        if (!icon->has_consistent_size()) {
            return fail("tray: the icon's size does not match its pixels");
        }
        // A new name for each image: indicator hosts cache images by name.
        auto file = image_folder_ / (options_.id + "-" + std::to_string(serial) + ".png");
        run_on_pool(
            loop_, "tray image",
            [image = std::move(*icon), folder = image_folder_, file] {
                return write_image_file(image, folder, file);
            },
            [weak = weak_from_this(), serial, file,
             shown = std::move(shown)](Status written) mutable {
                auto self = weak.lock();
                Status outcome = self != nullptr
                                     ? self->show_image(serial, file, std::move(written))
                                     : fail(std::string(kRemovedText));
                if (shown) shown(std::move(outcome));
            });
        return {};
    }

    Status set_tooltip(std::string_view tooltip) override {
        if (indicator_ == nullptr) return fail(std::string(kRemovedText));
        options_.tooltip = std::string(tooltip);
        // Hosts show the title or the icon's description where a tooltip goes: both carry it.
        app_indicator_set_title(indicator_.get(), options_.tooltip.c_str());
        if (!previous_file_.empty()) {
            app_indicator_set_icon_full(indicator_.get(), previous_file_.c_str(),
                                        options_.tooltip.c_str());
        }
        return {};
    }

private:
    // Puts the written image of request `serial` in place, if it is still the latest. Main thread.
    Status show_image(unsigned serial, const std::filesystem::path& file, Status written) {
        if (!written) return written;
        if (indicator_ == nullptr || serial != image_serial_) {
            remove_image_file(loop_, file);
            return fail(indicator_ == nullptr ? std::string(kRemovedText)
                                              : std::string(kReplacedText));
        }
        // The image by its absolute path, not by a name in an icon-theme folder: the indicator's
        // fallback to a status icon (a desktop without a StatusNotifier host) reads a theme folder
        // past the end of GTK's search path and crashes.
        app_indicator_set_icon_full(indicator_.get(), file.c_str(), options_.tooltip.c_str());
        remove_image_file(loop_, std::exchange(previous_file_, file));
        return {};
    }

    struct ItemData {
        GtkTrayIcon* icon;
        std::string id;
    };

    void add_menu_item(const platform::MenuItem& item) {
        GtkWidget* widget = gtk_menu_item_new_with_label(item.text.c_str());
        auto* data = new ItemData{this, item.id};
        g_signal_connect_data(
            widget, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer raw) {
                auto* data = static_cast<ItemData*>(raw);
                if (data->icon->options_.on_menu) data->icon->options_.on_menu(data->id);
            }),
            data, [](gpointer raw, GClosure*) { delete static_cast<ItemData*>(raw); },
            static_cast<GConnectFlags>(0));
        gtk_menu_shell_append(GTK_MENU_SHELL(menu_), widget);
        if (first_item_ == nullptr) first_item_ = widget;
    }

    GtkMainLoop& loop_;
    platform::TrayOptions options_;
    std::filesystem::path image_folder_;
    GObjectPtr<AppIndicator> indicator_;
    GtkWidget* menu_ = nullptr;
    GtkWidget* first_item_ = nullptr;
    unsigned image_serial_ = 0;
    std::filesystem::path previous_file_;
    std::error_code ignored_;
};

}  // namespace

Result<std::shared_ptr<platform::TrayIcon>> GtkTrayHost::create(platform::TrayOptions options) {
    if (options.id.empty()) return fail("tray: an icon needs an id");
    if (icons_.contains(options.id))
        return fail("tray: an icon `" + options.id + "` already exists");
    auto icon_image = std::move(options.icon);
    const std::string desktop_id = icons_.empty() ? app_id_ : app_id_ + "-" + options.id;
    auto icon = std::make_shared<GtkTrayIcon>(loop_, std::move(options), desktop_id, image_folder_);
    // An image that cannot be written leaves the indicator's placeholder; the tray still works.
    if (icon_image) {
        const auto report = [](Status shown) {
            if (!shown) diag_line(DiagTag::Shell, shown.error());
        };
        if (auto asked = icon->set_icon(std::move(icon_image), report); !asked) report(asked);
    }
    icons_.emplace(icon->id(), icon);
    return std::shared_ptr<platform::TrayIcon>(icon);
}

void GtkTrayHost::remove_all() {
    for (const auto& [id, icon] : icons_) std::static_pointer_cast<GtkTrayIcon>(icon)->remove();
    icons_.clear();
    // Where the indicator fell back to a status icon, that is a window of this display.
    if (GdkDisplay* display = gdk_display_get_default()) gdk_display_flush(display);
}

std::shared_ptr<platform::TrayIcon> GtkTrayHost::find(std::string_view id) const {
    auto found = icons_.find(id);
    return found == icons_.end() ? nullptr : found->second;
}

}  // namespace tavro::platform_gtk
