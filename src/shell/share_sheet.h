// The share and leave commands, which have no work to do on this platform.
//
// share_kit (async task): the front end's request to share a text or a file through a system share
// sheet; this platform offers none, so every call that reaches the body fails with the message
// "not available on this device", whatever its mode, text and file name.
// leave_app (main thread): leaves the windows, the tray and the process as they are and answers
// null.
//
// Neither keeps state nor takes a lock; neither can fail in another way.
#pragma once

#include <string>

#include "commands/product_router.h"
#include "runtime/app.h"
#include "runtime/awaitable.h"
#include "runtime/command_call.h"

namespace tavro::shell {

inline constexpr const char* kShareNotAvailableText = "not available on this device";

Awaitable<CommandReply> share_kit(AppHandle app, std::string mode, std::string text,
                                  std::string file_name);
CommandReply leave_app(AppHandle app);

void register_share_commands(commands::ProductRouter& router);

}  // namespace tavro::shell
