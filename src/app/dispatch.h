// The entry of the command road: `dispatch_command` over the product's command router, and the
// invoke handler through which the App hands every page call to it.
//
// The product router binds a body to every row of the command table (a test holds it to that); a
// name it has no body for gets "Command {} not found" and never a pretended success. The router is
// built once, on first use, and is immutable afterwards.
//
// Thread rules: `dispatch_command` and the handler run on the thread that delivers calls (the main
// thread); `product_router` from any thread.
// Errors: the road's own answers are JSON strings: "Command {} not found", the argument and state
// texts of runtime/command_args.h, and the answer of a body that threw (runtime/command_router.h).
#pragma once

#include <string>
#include <string_view>

#include "commands/product_router.h"
#include "runtime/app.h"
#include "runtime/command_call.h"
#include "runtime/platform_webview.h"

namespace tavro::app {

[[nodiscard]] const commands::ProductRouter& product_router();

// True when the name is a command with a body: the call was then answered (synchronous command) or
// handed to its task (asynchronous command). False leaves the call untouched, for the caller to
// answer.
bool dispatch_command(CommandCall&& call);

// Installs the product's handler on `app`, with the raw-body limits of its commands. Main thread,
// before the first window.
void install_command_road(App& app);

}  // namespace tavro::app
