// Writes docs/commands.md from the product's command table and the Markdown template:
//   tavro_command_docs <template path> <output path>
#include <fstream>
#include <iostream>
#include <sstream>

#include "command_docs.h"
#include "commands/command_table.h"

// Exits with 2 on bad usage, 1 when reading, rendering or writing fails, and 0 otherwise.
int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: tavro_command_docs <template path> <output path>\n";
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::stringstream markdown_template;
    markdown_template << in.rdbuf();
    // A file that cannot be opened leaves `in` failed; an empty readable file passes here and then
    // fails in rendering for lacking placeholders.
    if (!in) {
        std::cerr << "tavro_command_docs: cannot read " << argv[1] << "\n";
        return 1;
    }
    auto document =
        tavro::tools::render_command_docs(markdown_template.str(), tavro::commands::command_table);
    if (!document) {
        std::cerr << "tavro_command_docs: " << argv[1] << ": " << document.error() << "\n";
        return 1;
    }
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out << *document;
    // Closing flushes the buffer, so a write failure only shows in the stream state after this
    // call.
    out.close();
    if (!out) {
        std::cerr << "tavro_command_docs: cannot write " << argv[2] << "\n";
        return 1;
    }
    return 0;
}
