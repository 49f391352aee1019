#include "shell/share_sheet.h"

namespace tavro::shell {

Awaitable<CommandReply> share_kit(AppHandle, std::string, std::string, std::string) {
    // The values are not examined: no mode is special, and an empty text or file name is as good as
    // any other.
    co_return CommandReply::message(kShareNotAvailableText);
}

CommandReply leave_app(AppHandle) {
    return CommandReply::null();
}

void register_share_commands(commands::ProductRouter& router) {
    router.add<"share_kit">(&share_kit);
    router.add<"leave_app">(&leave_app);
}

}  // namespace tavro::shell
