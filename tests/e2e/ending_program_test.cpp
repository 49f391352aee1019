// The program's end on the desktop backend, the real assembly on an X display: a quit or a restart
// while a blocking job still runs (an unpack, the deletion of a large folder) takes the main window
// off the display and the tray item off the desktop at once; only the job is waited for, out of
// sight. The job is the witness: it watches the window from an X connection of its own and the
// item from a bus connection of its own, and ends the program itself. Needs an X display and a
// session bus (scripts/with-desktop-session.sh); skipped without them.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/run.h"
#include "platform/gtk/gtk_platform.h"
#include "shell/tray.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

// Last: Xlib defines names such as Status as macros.
#include <X11/Xlib.h>

namespace tavro::app {
namespace {

using namespace std::chrono_literals;

// A guard against a hang, not a measure: the whole start of the program under the sanitizers on a
// busy machine takes seconds.
constexpr auto kPatience = 60s;

enum class Ending { Quit, Restart };

// What the job saw.
struct Witness {
    std::string failure;  // why it could not watch, if it could not
    std::atomic<bool> window_gone = false;
    std::atomic<bool> tray_passive = false;
};

// The main window's X id: a shown window of this process titled as the configuration titles it.
std::optional<::Window> main_window_id() {
    const auto found =
        testing::run_command({"xdotool", "search", "--sync", "--onlyvisible", "--pid",
                              std::to_string(::getpid()), "--name", "^Tavro$"});
    if (found.exit_code != 0) return std::nullopt;
    return static_cast<::Window>(std::stoul(found.output));
}

void on_new_status(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                   GVariant* parameters, gpointer witness) {
    const gchar* status = nullptr;
    g_variant_get(parameters, "(&s)", &status);
    if (std::string_view(status) == "Passive") {
        static_cast<Witness*>(witness)->tray_passive = true;
    }
}

// The job: finds the main window, watches it and the tray item, ends the program as `ending` says,
// and waits until both are gone (or its patience is over).
void watch_the_end(const AppHandle& app, Ending ending, Witness& witness) {
    const auto window = main_window_id();
    if (!window) {
        witness.failure = "the main window was not shown";
        return;
    }
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        witness.failure = "no display connection";
        return;
    }
    XSelectInput(display, *window, StructureNotifyMask);
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, *window, &attributes) == 0 ||
        attributes.map_state != IsViewable) {
        witness.failure = "the main window was not on the display";
        XCloseDisplay(display);
        return;
    }
    // The tray item's signals, from this process's bus name, on a connection of the job's own.
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GDBusConnection* own = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    const std::string owner = own != nullptr ? g_dbus_connection_get_unique_name(own) : "";
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GDBusConnection* host = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    const guint subscription = g_dbus_connection_signal_subscribe(
        host, owner.c_str(), "org.kde.StatusNotifierItem", "NewStatus", nullptr, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, &on_new_status, &witness, nullptr);
    // The match rule is in place once the bus has answered a call made after it.
    (void)g_dbus_connection_call_sync(host, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                      "org.freedesktop.DBus", "GetId", nullptr, nullptr,
                                      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);

    if (ending == Ending::Quit) {
        app->post_to_main([weak = WeakAppHandle(app)] {
            if (auto strong = weak.lock()) shell::request_quit(*strong);
        });
    } else {
        // From this job's thread, as web_bundle_apply's task restarts: starting the program is
        // no work for the main thread.
        (void)app->restart();  // a failure keeps the loop running, and the test fails
    }

    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while ((!witness.window_gone || !witness.tray_passive) &&
           std::chrono::steady_clock::now() < deadline) {
        while (g_main_context_iteration(context, FALSE)) {
        }
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if ((event.type == UnmapNotify && event.xunmap.window == *window) ||
                (event.type == DestroyNotify && event.xdestroywindow.window == *window)) {
                witness.window_gone = true;
            }
        }
        pollfd entry{ConnectionNumber(display), POLLIN, 0};
        (void)::poll(&entry, 1, 50);  // the bus's signals come through the context in between
    }
    g_dbus_connection_signal_unsubscribe(host, subscription);
    g_dbus_connection_close_sync(host, nullptr, nullptr);
    g_object_unref(host);
    if (own != nullptr) g_object_unref(own);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    XCloseDisplay(display);
}

class EndingProgram : public ::testing::TestWithParam<Ending> {
protected:
    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr || std::getenv("WAYLAND_DISPLAY") != nullptr) {
            GTEST_SKIP() << "no X display";
        }
        if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) GTEST_SKIP() << "no session bus";
        // Each test runs in a process of its own, so the variables need no restoring.
        for (const char* name :
             {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME"}) {
            ::setenv(name, (folder_ / name).c_str(), 1);
        }
    }

    testing::TempDir temp_;
    const std::filesystem::path folder_ = temp_.path();
};

TEST_P(EndingProgram, TheWindowAndTheTrayGoBeforeTheLastJobsEnd) {
    RunOptions options;
    options.runtime_dir = (folder_ / "runtime").string();
    std::filesystem::create_directories(*options.runtime_dir);
    std::filesystem::permissions(*options.runtime_dir, std::filesystem::perms::owner_all);
    // What the restart starts: a program that ends at once.
    options.executable = "/bin/true";
    // The test's process must not end under it: the job ends by the test's own patience.
    options.ending_jobs_wait = kPatience * 10;
    PlatformFactory desktop = []() -> Result<std::unique_ptr<platform::Platform>> {
        auto made = platform_gtk::GtkPlatform::create({.os_name = "linux",
                                                       .app_id = "inc.qorv.tavro",
                                                       .app_name = "Tavro",
                                                       .program_name = "tavro",
                                                       .version = "0.0.0"});
        if (!made) return fail(made.error());
        return std::unique_ptr<platform::Platform>(std::move(*made));
    };
    auto built = AssembledApp::build(std::move(desktop), {"tavro"}, std::move(options));
    ASSERT_TRUE(built.has_value()) << "the start ended with " << built.error().exit_code;
    auto& running = **built;

    Witness witness;
    const AppHandle app = running.app();
    ASSERT_TRUE(app->runtime().blocking_pool().submit(
        [app, ending = GetParam(), &witness] { watch_the_end(app, ending, witness); }));
    EXPECT_EQ(running.run(), 0);
    ASSERT_EQ(witness.failure, "");
    EXPECT_TRUE(witness.window_gone.load()) << "the window stayed on the display while the job ran";
    EXPECT_TRUE(witness.tray_passive.load()) << "the tray item stayed while the job ran";
}

INSTANTIATE_TEST_SUITE_P(QuitAndRestart, EndingProgram,
                         ::testing::Values(Ending::Quit, Ending::Restart), [](const auto& info) {
                             return info.param == Ending::Quit ? "Quit" : "Restart";
                         });

}  // namespace
}  // namespace tavro::app
