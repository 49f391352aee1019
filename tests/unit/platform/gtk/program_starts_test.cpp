// Every program this process starts, by each caller of the one starter (a link and the sign-in's
// browser through the opener's open_url, the folder's program of a reveal, the restart's
// start_detached) and each kind of handler the desktop may name for it (an ordinary program, one
// that never ends, one whose line runs it through a shell in single quotes, one that says it is
// D-Bus-activatable under a file name that is no D-Bus name, a program activated over D-Bus that
// never answers, one whose line no parser takes once its target is in, none at all). A handler
// that cannot be started leaves one line on standard error, naming it where there is one.
//
// For each row: the caller is answered within its time limit; a started program holds only the
// standard descriptors (this process holds a listener and a connected socket that are not
// close-on-exec, as Asio's and libcurl's are not); an ended one is reaped; and this process is
// never copied: each row runs under strace, and no clone, fork or vfork of this process's threads
// lacks CLONE_VM. A burst of reveals to a D-Bus program that never answers is answered within the
// limit too, and holds no thread of GIO's pool.
//
// Needs a session bus; skipped without one. GLib reads the desktop's folders once per process, so
// each row is a test of its own.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/gtk/compat.h"
#include "platform/gtk/gtk_opener.h"
#include "platform/linux/relaunch.h"
#include "support/captured_diag_lines.h"
#include "support/fake_bus_service.h"
#include "support/main_context.h"
#include "support/run_command.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_desktop.h"

namespace tavro::platform_gtk {
namespace {

using namespace std::chrono_literals;
using testing::bus_can_start;
using testing::kApplicationXml;
using testing::ScopedEnv;

// The opener's limit in these tests: long enough for a program to start on a busy machine, short
// against the safety net, which D-Bus's own 25 s lie beyond.
constexpr auto kLimit = 500ms;
constexpr auto kSafetyNet = std::chrono::seconds(15);

constexpr const char* kTracedVariable = "TAVRO_PROGRAM_STARTS_TRACED";

constexpr const char* kBusAppId = "inc.qorv.tavro.TestHandler";
constexpr const char* kBusAppPath = "/inc/qorv/tavro/TestHandler";

const std::string kLink = "https://example.com/page?q=1#part";
const std::string kHandOffLink = "https://tavro.im/auth/identity/app#flow=" + std::string(43, 'F') +
                                 "&ticket=" + std::string(43, 'T');

enum class Caller { Link, SignInBrowser, RevealFolder, Restart };
enum class Handler {
    Program,
    NeverEnds,
    SingleQuotes,
    ActivatableNotABusName,
    DBusNeverAnswers,
    LineRefused,
    NoneRegistered
};

struct Row {
    const char* name;
    Caller caller;
    Handler handler;
};

void PrintTo(const Row& row, std::ostream* out) {
    *out << row.name;
}

// What a probe (handler_probe.cpp) wrote: one line per start.
struct ProbeLine {
    pid_t pid = 0;
    std::string fds;
    std::string args;
};

std::vector<ProbeLine> probe_lines(const std::filesystem::path& record) {
    std::ifstream in(record);
    std::vector<ProbeLine> lines;
    std::string text;
    while (std::getline(in, text)) {
        ProbeLine line;
        std::istringstream fields(text);
        std::string fds, args;
        fields >> line.pid >> fds;
        std::getline(fields, args);
        line.fds = fds.substr(std::string("fds=").size());
        line.args = args.substr(std::string(" args=").size());
        lines.push_back(line);
    }
    return lines;
}

// A process that has ended and been reaped is gone from /proc; one left a zombie is not.
bool is_gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    return !stat.is_open();
}

// A desktop of the row's own: empty XDG folders but for the handler the row names, the default
// for https links and for folders.
class Desktop {
public:
    explicit Desktop(Handler handler) {
        std::string id, exec;
        switch (handler) {
            case Handler::Program:
            case Handler::NeverEnds:
                id = "tavro-test-handler.desktop";
                exec = std::string(HANDLER_PROBE) + " " + record().string() +
                       (handler == Handler::Program ? " exit" : " stay") + " %u";
                break;
            case Handler::SingleQuotes:
                // The usual shape of a hand-made browser or mail entry.
                id = "tavro-test-handler.desktop";
                exec = "sh -c '" + std::string(HANDLER_PROBE) + " " + record().string() +
                       " exit \"$1\"' sh %u";
                break;
            case Handler::ActivatableNotABusName:
                // GLib reaches no such entry over D-Bus: it starts its line.
                id = "probebrowser.desktop";
                exec = std::string(HANDLER_PROBE) + " " + record().string() +
                       " exit %u\nDBusActivatable=true";
                break;
            case Handler::DBusNeverAnswers:
                id = std::string(kBusAppId) + ".desktop";
                exec = "/bin/false %u\nDBusActivatable=true";
                break;
            case Handler::LineRefused:
                // Whole as written (the key file's "\\" is one backslash), open once the target
                // is in: the backslash escapes the quote that opens the target's value, so the
                // one that closes it opens a quote that nothing closes.
                id = "tavro-test-handler.desktop";
                exec = std::string(HANDLER_PROBE) + " " + record().string() + " exit \\\\%u";
                break;
            case Handler::NoneRegistered:
                return;
        }
        desktop_.write_entry(id, "Type=Application\nName=Handler\nExec=" + exec +
                                     "\nMimeType=x-scheme-handler/https;inode/directory;\n"
                                     "NoDisplay=true\n");
        desktop_.write_defaults("x-scheme-handler/https=" + id + "\ninode/directory=" + id + "\n");
    }

    [[nodiscard]] const std::filesystem::path& root() const { return desktop_.root(); }
    [[nodiscard]] std::filesystem::path record() const { return root() / "record"; }

private:
    testing::TestDesktop desktop_;
};

// Descriptors this process holds that are not close-on-exec: a listener and a connection to it.
class OpenSockets {
public:
    OpenSockets() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof(address);
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), size), 0);
        EXPECT_EQ(::listen(listener_, 1), 0);
        EXPECT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size), 0);
        connection_ = ::socket(AF_INET, SOCK_STREAM, 0);
        EXPECT_EQ(::connect(connection_, reinterpret_cast<sockaddr*>(&address), size), 0);
    }
    ~OpenSockets() {
        ::close(connection_);
        ::close(listener_);
    }
    OpenSockets(const OpenSockets&) = delete;
    OpenSockets& operator=(const OpenSockets&) = delete;

private:
    int listener_ = -1;
    int connection_ = -1;
};

// The clone, clone3, fork and vfork calls made by this process's own threads (the first process
// of the trace and every thread it made) that copy it: without CLONE_VM.
std::vector<std::string> copies_in_trace(const std::filesystem::path& trace) {
    std::ifstream in(trace);
    std::set<long> ours;
    std::map<long, std::string> unfinished;
    std::vector<std::string> copies;
    std::string line;
    long root = -1;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        long pid = -1;
        fields >> pid;
        if (pid < 0) continue;
        if (root < 0) {
            root = pid;
            ours.insert(pid);
        }
        std::string call = line;
        if (line.find("<unfinished ...>") != std::string::npos) {
            unfinished[pid] = line;
            continue;
        }
        if (line.find(" resumed>") != std::string::npos) {
            call = unfinished[pid] + line;
            unfinished.erase(pid);
        }
        const bool is_start = call.find("clone(") != std::string::npos ||
                              call.find("clone3(") != std::string::npos ||
                              call.find("fork(") != std::string::npos;
        if (!is_start || !ours.contains(pid)) continue;
        const auto equals = call.rfind(" = ");
        const long made = equals == std::string::npos ? -1 : std::atol(call.c_str() + equals + 3);
        if (call.find("CLONE_THREAD") != std::string::npos) {
            if (made > 0) ours.insert(made);
        } else if (call.find("CLONE_VM") == std::string::npos) {
            copies.push_back(call);
        }
    }
    return copies;
}

class ProgramStarts : public ::testing::TestWithParam<Row> {
protected:
    // Runs this row again in a program of its own under strace; answers false when this run is
    // that program (and does the row's work).
    bool ran_under_strace() {
        if (std::getenv(kTracedVariable) != nullptr) return false;
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        const std::string filter = std::string(test->test_suite_name()) + "." + test->name();
        testing::TempDir folder;
        const auto trace = folder.path() / "trace";
        const ScopedEnv traced(kTracedVariable, "1");
        // The leak checker stops the world through ptrace, which a traced program cannot do.
        const ScopedEnv sanitizer("ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1");
        const auto outcome = testing::run_command(
            {"strace", "-f", "-qq", "-e", "trace=clone,clone3,fork,vfork", "-o", trace.string(),
             std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=" + filter});
        EXPECT_EQ(outcome.exit_code, 0) << outcome.output;
        EXPECT_NE(outcome.output.find("[  PASSED  ] 1 test"), std::string::npos) << outcome.output;
        for (const std::string& copy : copies_in_trace(trace)) {
            ADD_FAILURE() << "this process was copied: " << copy;
        }
        return true;
    }
};

// How the caller asked, and what it was answered.
struct Asked {
    std::optional<Status> answer;
    std::string target;  // what the handler is to be given
};

TEST_P(ProgramStarts, TheCallerIsAnsweredInTimeAndTheProgramGetsNothingOfThisProcess) {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) GTEST_SKIP() << "no session bus";
    const Row& row = GetParam();
    if (row.caller == Caller::RevealFolder && bus_can_start("org.freedesktop.FileManager1")) {
        GTEST_SKIP() << "this desktop has a file manager the bus starts";
    }
    if (ran_under_strace()) return;

    Desktop desktop(row.handler);
    std::unique_ptr<testing::FakeBusService> bus_program;
    if (row.handler == Handler::DBusNeverAnswers) {
        std::string why_not;
        bus_program = testing::FakeBusService::start(
            kBusAppId, kBusAppPath, kApplicationXml,
            [](const std::string&, GVariant*) -> GVariant* { return nullptr; }, &why_not);
        ASSERT_NE(bus_program, nullptr) << why_not;
    }
    const OpenSockets sockets;
    const testing::CapturedDiagLines lines_written;
    GtkMainLoop loop;
    GtkOpener opener(loop, kLimit);
    Asked asked;
    const auto started = std::chrono::steady_clock::now();
    switch (row.caller) {
        case Caller::Link:
        case Caller::SignInBrowser: {
            // A thread of the caller's own, as the "open-external" thread and the run time's
            // worker are: it is given its answer later and returns at once.
            asked.target = row.caller == Caller::Link ? kLink : kHandOffLink;
            std::optional<Status>* answer = &asked.answer;
            std::thread([&opener, answer, link = asked.target] {
                opener.open_url(link, [answer](Status opened) { *answer = std::move(opened); });
            }).join();
            break;
        }
        case Caller::RevealFolder: {
            // No file manager on this bus: the reveal goes to the folder's program at once.
            const auto file = desktop.root() / "a.pdf";
            std::ofstream(file) << "%PDF";
            asked.target = desktop.root().string();
            opener.reveal_path(file, [&asked](Status revealed) { asked.answer = revealed; });
            break;
        }
        case Caller::Restart: {
            const std::string program = row.handler == Handler::NoneRegistered
                                            ? (desktop.root() / "gone" / "tavro").string()
                                            : std::string(HANDLER_PROBE);
            asked.target = "restart";
            asked.answer = platform_linux::start_detached(
                program, std::vector<std::string>{
                             program, desktop.record().string(),
                             row.handler == Handler::NeverEnds ? "stay" : "exit", "restart"});
            break;
        }
    }
    ASSERT_TRUE(
        testing::pump_main_context_until([&] { return asked.answer.has_value(); }, kSafetyNet))
        << "no answer in " << kSafetyNet.count() << " s, far past the limit";
    const auto took = std::chrono::steady_clock::now() - started;

    // What a handler that could not be started leaves on standard error (a restart starts no
    // handler: its caller answers for it).
    const std::string target_kind = row.caller == Caller::RevealFolder ? "a folder" : "a link";
    if (row.handler == Handler::LineRefused) {
        ASSERT_FALSE(*asked.answer);
        EXPECT_EQ(asked.answer->error().find(kLink), std::string::npos) << asked.answer->error();
        EXPECT_EQ(lines_written.lines(),
                  std::vector<std::string>{"[shell] could not open " + target_kind +
                                           " with tavro-test-handler.desktop: Exec: unterminated "
                                           "quote or escape\n"});
        EXPECT_TRUE(probe_lines(desktop.record()).empty());
        return;
    }
    if (row.handler == Handler::NoneRegistered) {
        if (row.caller != Caller::Restart) {
            const auto written = lines_written.lines();
            ASSERT_EQ(written.size(), 1u);
            EXPECT_TRUE(written[0].starts_with("[shell] could not open " + target_kind + ": "))
                << written[0];
            EXPECT_EQ(written[0].find(kLink), std::string::npos) << written[0];
        }
        ASSERT_FALSE(*asked.answer);
        const std::string& error = asked.answer->error();
        EXPECT_EQ(error.find(kLink), std::string::npos) << error;
        EXPECT_EQ(error.find(std::string(43, 'T')), std::string::npos) << error;
        if (row.caller == Caller::RevealFolder) {
            EXPECT_TRUE(error.starts_with("reveal " + (desktop.root() / "a.pdf").string() +
                                          ": open file://" + desktop.root().string() + ": "))
                << error;
        }
        if (row.caller == Caller::Restart) {
            EXPECT_EQ(error, "start " + (desktop.root() / "gone" / "tavro").string() +
                                 ": No such file or directory");
        }
        return;
    }
    ASSERT_TRUE(*asked.answer) << asked.answer->error();
    EXPECT_EQ(lines_written.lines(), std::vector<std::string>{});

    if (row.handler == Handler::DBusNeverAnswers) {
        ASSERT_TRUE(testing::pump_main_context_until(
            [&] { return !bus_program->methods().empty(); }, kSafetyNet));
        EXPECT_EQ(bus_program->methods(), std::vector<std::string>{"Open"});
        const std::string uri =
            row.caller == Caller::RevealFolder ? "file://" + asked.target : asked.target;
        EXPECT_NE(bus_program->parameters_text(0).find("'" + uri + "'"), std::string::npos)
            << bus_program->parameters_text(0);
        EXPECT_EQ(bus_program->held(), 1u) << "the program was expected never to answer";
        // Answered once the limit had passed, not before: it was waited for that long.
        EXPECT_GE(took, kLimit);
        return;
    }

    std::vector<ProbeLine> lines;
    ASSERT_TRUE(testing::pump_main_context_until(
        [&] { return !(lines = probe_lines(desktop.record())).empty(); }, kSafetyNet));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].fds, "0,1,2") << "the program holds descriptors of this process";
    EXPECT_EQ(lines[0].args, asked.target);
    if (row.handler != Handler::NeverEnds) {
        EXPECT_TRUE(
            testing::pump_main_context_until([&] { return is_gone(lines[0].pid); }, kSafetyNet))
            << "the program that ended was left a zombie";
    } else {
        EXPECT_FALSE(is_gone(lines[0].pid));
        ::kill(lines[0].pid, SIGTERM);
        EXPECT_TRUE(
            testing::pump_main_context_until([&] { return is_gone(lines[0].pid); }, kSafetyNet));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Starter, ProgramStarts,
    ::testing::Values(
        Row{"LinkProgram", Caller::Link, Handler::Program},
        Row{"LinkNeverEnds", Caller::Link, Handler::NeverEnds},
        Row{"LinkSingleQuotes", Caller::Link, Handler::SingleQuotes},
        Row{"LinkActivatableNotABusName", Caller::Link, Handler::ActivatableNotABusName},
        Row{"LinkLineRefused", Caller::Link, Handler::LineRefused},
        Row{"LinkDBusNeverAnswers", Caller::Link, Handler::DBusNeverAnswers},
        Row{"LinkNone", Caller::Link, Handler::NoneRegistered},
        Row{"SignInProgram", Caller::SignInBrowser, Handler::Program},
        Row{"SignInNeverEnds", Caller::SignInBrowser, Handler::NeverEnds},
        Row{"SignInDBusNeverAnswers", Caller::SignInBrowser, Handler::DBusNeverAnswers},
        Row{"SignInNone", Caller::SignInBrowser, Handler::NoneRegistered},
        Row{"RevealProgram", Caller::RevealFolder, Handler::Program},
        Row{"RevealNeverEnds", Caller::RevealFolder, Handler::NeverEnds},
        Row{"RevealSingleQuotes", Caller::RevealFolder, Handler::SingleQuotes},
        Row{"RevealActivatableNotABusName", Caller::RevealFolder, Handler::ActivatableNotABusName},
        Row{"RevealLineRefused", Caller::RevealFolder, Handler::LineRefused},
        Row{"RevealDBusNeverAnswers", Caller::RevealFolder, Handler::DBusNeverAnswers},
        Row{"RevealNone", Caller::RevealFolder, Handler::NoneRegistered},
        // A restart starts this program's own executable: no desktop entry, no D-Bus.
        Row{"RestartProgram", Caller::Restart, Handler::Program},
        Row{"RestartNeverEnds", Caller::Restart, Handler::NeverEnds},
        Row{"RestartNone", Caller::Restart, Handler::NoneRegistered}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// Many reveals at once to a folder program activated over D-Bus that never answers: each is
// answered within the limit, and GIO's pool, which the rest of the program uses too, is free all
// the while.
TEST(ProgramStartsBurst, RevealsToADBusProgramThatNeverAnswersAreAnsweredInTime) {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) GTEST_SKIP() << "no session bus";
    if (bus_can_start("org.freedesktop.FileManager1")) {
        GTEST_SKIP() << "this desktop has a file manager the bus starts";
    }
    Desktop desktop(Handler::DBusNeverAnswers);
    std::string why_not;
    auto bus_program = testing::FakeBusService::start(
        kBusAppId, kBusAppPath, kApplicationXml,
        [](const std::string&, GVariant*) -> GVariant* { return nullptr; }, &why_not);
    ASSERT_NE(bus_program, nullptr) << why_not;
    const auto file = desktop.root() / "a.pdf";
    std::ofstream(file) << "%PDF";

    GtkMainLoop loop;
    GtkOpener opener(loop, kLimit);
    constexpr std::size_t kReveals = 64;
    std::vector<std::optional<Status>> answers(kReveals);
    for (auto& answer : answers) {
        opener.reveal_path(file, [&answer](Status revealed) { answer = revealed; });
    }
    // Work of the rest of the program on GIO's pool, put there behind the reveals.
    bool pool_ran = false;
    GTask* task = g_task_new(
        nullptr, nullptr,
        [](GObject*, GAsyncResult*, gpointer ran) { *static_cast<bool*>(ran) = true; }, &pool_ran);
    g_task_run_in_thread(
        task, [](GTask* t, gpointer, gpointer, GCancellable*) { g_task_return_boolean(t, TRUE); });
    g_object_unref(task);

    ASSERT_TRUE(testing::pump_main_context_until(
        [&] {
            return std::all_of(answers.begin(), answers.end(),
                               [](const auto& answer) { return answer.has_value(); });
        },
        kSafetyNet))
        << "reveals were still waiting " << kSafetyNet.count() << " s on";
    for (const auto& answer : answers) EXPECT_TRUE(*answer) << answer->error();
    EXPECT_TRUE(testing::pump_main_context_until([&] { return pool_ran; }, kSafetyNet));
    EXPECT_TRUE(testing::pump_main_context_until(
        [&] { return bus_program->methods().size() == kReveals; }, kSafetyNet))
        << bus_program->methods().size() << " of " << kReveals << " requests reached the program";
}

}  // namespace
}  // namespace tavro::platform_gtk
