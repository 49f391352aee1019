/*
 * Builds the headless backend from its options and wraps it in an App, handing back a pointer to
 * it for tests.
 */
#include "platform/headless/headless_platform.h"

#include <utility>

namespace tavro::platform_headless {

// log_ and loop_ are declared before the parts that take them, so they are already built when
// those parts receive them.
HeadlessPlatform::HeadlessPlatform(HeadlessOptions options)
    : os_name_(std::move(options.os_name)),
      windows_(loop_, log_),
      tray_(log_),
      notifier_(log_),
      dialogs_(log_),
      opener_(log_),
      outside_credentials_(options.credentials),
      folders_(std::move(options.app_data_base), std::move(options.downloads)) {}

HeadlessApp make_headless_app(HeadlessOptions options, AppOptions app_options) {
    auto platform = std::make_unique<HeadlessPlatform>(std::move(options));
    // Taken before the unique_ptr moves into App::create, so the pointer stays usable while the
    // App owns the backend.
    HeadlessPlatform* raw = platform.get();
    return {App::create(std::move(platform), std::move(app_options)), raw};
}

}  // namespace tavro::platform_headless
