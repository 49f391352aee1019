// The shell's entry point: the whole program runs in `app::run`, on the Linux desktop backend.
//
// The backend is made only by a process that is going to run (a second launch hands its arguments
// to the running instance first, without opening the display). Without a display or a session bus
// the backend refuses to start and `run` ends the program with that text on standard error.
//
// "--automation" lets a WebDriver session drive the windows, in builds made for the end-to-end
// tests only (TAVRO_AUTOMATION); every other build ignores it.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "app/run.h"
#include "base/startup_trace.h"
#include "platform/gtk/gtk_platform.h"

namespace {

constexpr std::string_view kAutomationFlag = "--automation";

tavro::Result<std::unique_ptr<tavro::platform::Platform>> make_desktop_platform(
    tavro::platform_gtk::Automation automation) {
    auto platform = tavro::platform_gtk::GtkPlatform::create({
        .os_name = "linux",
        .app_id = "inc.qorv.tavro",
        .app_name = "Tavro",
        .program_name = "tavro",
        .version = TAVRO_VERSION,
        .automation = automation,
    });
    if (!platform) return tavro::fail(platform.error());
    return std::unique_ptr<tavro::platform::Platform>(std::move(*platform));
}

}  // namespace

int main(int argc, char** argv) {
    tavro::startup_trace::mark("main");
    std::vector<std::string> args(argv, argv + argc);
    const bool automation =
        std::find(args.begin() + (args.empty() ? 0 : 1), args.end(), kAutomationFlag) != args.end();
    return tavro::app::run(
        [automation] {
            return make_desktop_platform(automation ? tavro::platform_gtk::Automation::Allowed
                                                    : tavro::platform_gtk::Automation::Off);
        },
        std::move(args));
}
