// Diagnostics: tagged single lines on standard error, and a sink for structured warnings.
//
// Lines. The program reports notable events as single lines on standard error, each starting with a
// bracketed tag ("[startup] cloud mode init failed: ..."). `diag_line` writes the tag, the message
// and a line break in one write, so lines from several threads never interleave. Tests redirect the
// lines with a `ScopedDiagWriter`.
//
// Warnings. A structured warning has a target (the module path, e.g. "tavro_app::shell_nav"), a
// message and named fields. The program installs no sink, so warnings are dropped at the cost of
// one atomic load; tests install a `WarningCapture` for the length of a scope.
//
// Every function here may be called from any thread. Nothing here fails: a line that cannot be
// written is lost, as standard error offers nowhere else to report it.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavro {

enum class DiagTag {
    Startup,
    Session,
    Cache,
    Downloads,
    DeviceKey,
    WebBundle,
    ShellUpdate,
    WindowState,
    Shell,
    Files,
};

// The tag as it starts a line, with its trailing space: "[startup] ", "[device_key] ",
// "[web-bundle] ", "[files] "...
[[nodiscard]] std::string_view diag_tag_text(DiagTag tag);

// Writes "{tag}{message}\n" as one line. Line breaks (CR, LF) inside `message` become spaces, so an
// error text that carries one cannot split the line or forge another tagged line.
void diag_line(DiagTag tag, std::string_view message);

// The name the rest of the program uses for `diag_line`.
inline void print_diagnostic(DiagTag tag, std::string_view message) {
    diag_line(tag, message);
}

// Receives each whole line, line break included. Called from whichever thread wrote the line,
// possibly from several at once.
using DiagWriter = std::function<void(std::string_view line)>;

// A writer to a file descriptor (not owned): one write(2) per line, repeated only for what a short
// write left over, and serialised within the process so even a line longer than a pipe's atomic
// size stays whole. `diag_line` uses this with descriptor 2 unless a `ScopedDiagWriter` is
// installed.
[[nodiscard]] DiagWriter fd_diag_writer(int fd);

// Sends lines to `writer` while it lives, then restores the writer that was installed before.
// Scopes nest; destroy them in the reverse order of creation.
class ScopedDiagWriter {
public:
    explicit ScopedDiagWriter(DiagWriter writer);
    ~ScopedDiagWriter();
    ScopedDiagWriter(const ScopedDiagWriter&) = delete;
    ScopedDiagWriter& operator=(const ScopedDiagWriter&) = delete;

private:
    std::shared_ptr<const DiagWriter> previous_;
};

// One named field of a warning as the caller hands it over; copied before `warn` returns.
struct WarningField {
    std::string_view name;
    std::string_view value;
};

// A warning as a sink receives it.
struct Warning {
    std::string target;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;  // in the order given

    // The value of the first field called `name`, or nullptr.
    [[nodiscard]] const std::string* field(std::string_view name) const;
};

// Receives warnings. `on_warning` runs under the sink lock, on the warning thread: it must be short
// and must not call `warn` itself.
class WarningSink {
public:
    virtual ~WarningSink() = default;
    virtual void on_warning(const Warning& warning) = 0;
};

// Reports a warning to the installed sink, if any; without one it returns after a single atomic
// load.
void warn(std::string_view target, std::string_view message,
          std::initializer_list<WarningField> fields = {});

// Installs `sink` for its lifetime and restores the previous one after. Once the destructor has
// returned, no warning reaches `sink` any more, not even one raised concurrently. Scopes nest;
// destroy them in the reverse order of creation.
class ScopedWarningSink {
public:
    explicit ScopedWarningSink(WarningSink& sink);
    ~ScopedWarningSink();
    ScopedWarningSink(const ScopedWarningSink&) = delete;
    ScopedWarningSink& operator=(const ScopedWarningSink&) = delete;

private:
    WarningSink* previous_;
};

// A sink that keeps every warning raised while it is installed (from the constructor to the
// destructor).
class WarningCapture final : public WarningSink {
public:
    WarningCapture() : scope_(*this) {}

    // A copy of the warnings so far, in the order they arrived.
    [[nodiscard]] std::vector<Warning> warnings() const;

    void on_warning(const Warning& warning) override;

private:
    mutable std::mutex mutex_;
    std::vector<Warning> warnings_;
    // Last, so that it is uninstalled before the rest of the capture goes away.
    ScopedWarningSink scope_;
};

}  // namespace tavro
