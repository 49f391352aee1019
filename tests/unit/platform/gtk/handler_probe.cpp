// A handler the tests install: it appends one line to a record file, "<pid> fds=<its open
// descriptors> args=<its arguments after the mode, joined by |>", then ends ("exit") or stays
// until it is told to end ("stay"; it gives up after ten minutes, so none outlives a broken test).
//
//   handler_probe <record file> exit|stay <argument>...
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    std::string line = std::to_string(::getpid()) + " fds=";
    DIR* folder = ::opendir("/proc/self/fd");
    if (folder == nullptr) return 3;
    std::string fds;
    while (const dirent* entry = ::readdir(folder)) {
        if (entry->d_name[0] == '.') continue;
        if (std::atoi(entry->d_name) == ::dirfd(folder)) continue;
        fds += fds.empty() ? "" : ",";
        fds += entry->d_name;
    }
    ::closedir(folder);
    line += fds + " args=";
    for (int i = 3; i < argc; ++i) line += std::string(i > 3 ? "|" : "") + argv[i];
    line += "\n";
    const int record = ::open(argv[1], O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (record < 0) return 4;
    const bool written =
        ::write(record, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ::close(record);
    if (!written) return 5;
    if (std::strcmp(argv[2], "stay") == 0) {
        ::alarm(600);
        ::pause();
    }
    return 0;
}
