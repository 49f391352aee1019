// The router over the product's command table. Each feature binds its bodies in its own
// `register_<feature>_commands(ProductRouter&)`; only the program's assembly knows every feature
// and calls them all (app/dispatch.cpp).
#pragma once

#include "commands/command_table.h"
#include "runtime/command_router.h"

namespace tavro::commands {

using ProductRouter = CommandRouterFor<command_table>;

}  // namespace tavro::commands
