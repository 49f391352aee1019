// A desktop entry's command line (its Exec key), which any installed program writes, made into the
// arguments that open a folder (a link's are the same code with no path).
//
// Properties: a line that is taken names a program (a first argument that is not empty), and the
// folder reaches the program, as its path or its URI, in some argument, unless the line comments it
// out (a "#" that begins a word ends the line, the target appended to it included) or gives only
// its parent or its name (the retired %d %D %n %N).
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "platform/linux/desktop_exec.h"

namespace fuzz = tavro::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = fuzz::as_text(data, size);
    const tavro::platform_linux::ExecValues values{.path = "/home/u/Folder",
                                                   .uri = "file:///home/u/Folder",
                                                   .icon = "icon",
                                                   .name = "%f Name",
                                                   .desktop_file = "/a/b.desktop"};
    const auto arguments = tavro::platform_linux::exec_arguments(text, values);
    if (!arguments) return 0;
    TAVRO_FUZZ_EXPECT(!arguments->empty() && !arguments->front().empty(),
                      "a line that is taken names a program", fuzz::printable(text));
    bool folder = false;
    for (const std::string& argument : *arguments) {
        folder = folder || argument.find("/home/u/Folder") != std::string::npos;
    }
    const bool may_comment = text.find('#') != std::string::npos;
    const bool may_give_a_part =
        text.find("%d") != std::string::npos || text.find("%D") != std::string::npos ||
        text.find("%n") != std::string::npos || text.find("%N") != std::string::npos;
    TAVRO_FUZZ_EXPECT(folder || may_comment || may_give_a_part, "the folder reaches the program",
                      fuzz::printable(text));
    return 0;
}
