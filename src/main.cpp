// The shell's entry point. The start-up context is built first, on its own thread, as the program
// always does; the desktop window is assembled here once its backend lands. Until then the program
// says what it has instead of pretending to be the shell.
#include <cstdio>
#include <string>

#include "config/context_thread.h"

int main() {
    const auto context = tavro::config::load_context_or_exit();
    const auto& config = context.config;
    const std::string line = config.product_name + " " + context.package_info.version.to_string() +
                             " (" + config.identifier + ")\n";
    std::fputs(line.c_str(), stdout);
    std::fputs(
        "The start-up context is built: configuration, content security policy, plugin settings and\n"
        "command permissions. The desktop window is not built yet, so there is nothing to show;\n"
        "the command road, the embedded front end and the base library run in the test suite\n"
        "(scripts/test.sh).\n",
        stdout);
    return 0;
}
