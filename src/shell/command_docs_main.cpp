// Writes docs/commands.md from the command table: tavro_command_docs <output path>.
#include <cstdio>
#include <fstream>
#include <iostream>

#include "shell/command_table.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: tavro_command_docs <output path>\n";
        return 2;
    }
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out << tavro::shell::render_command_docs();
    out.close();
    if (!out) {
        std::cerr << "tavro_command_docs: cannot write " << argv[1] << "\n";
        return 1;
    }
    return 0;
}
