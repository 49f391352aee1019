#include "base/diagnostics.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace tavro {
namespace {

// The installed line writer; null means standard error. Held as a shared_ptr so that a writer being
// replaced stays alive for lines already on their way to it.
struct DiagWriterSlot {
    std::mutex mutex;
    std::shared_ptr<const DiagWriter> writer;
};

DiagWriterSlot& diag_writer_slot() {
    static DiagWriterSlot slot;
    return slot;
}

std::shared_ptr<const DiagWriter> exchange_diag_writer(std::shared_ptr<const DiagWriter> next) {
    DiagWriterSlot& slot = diag_writer_slot();
    const std::lock_guard lock(slot.mutex);
    return std::exchange(slot.writer, std::move(next));
}

void write_line_to_fd(int fd, std::string_view line) {
    // One lock for every descriptor: diagnostic lines are rare, and it keeps the rule simple.
    static std::mutex write_mutex;
    const std::lock_guard lock(write_mutex);
    while (!line.empty()) {
        const ssize_t n = ::write(fd, line.data(), line.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        line.remove_prefix(static_cast<std::size_t>(n));
    }
}

struct WarningSinkSlot {
    std::mutex mutex;
    WarningSink* sink = nullptr;
    // Mirrors `sink != nullptr` so that `warn` without a sink never touches the mutex.
    std::atomic<bool> installed{false};
};

WarningSinkSlot& warning_sink_slot() {
    static WarningSinkSlot slot;
    return slot;
}

WarningSink* exchange_warning_sink(WarningSink* next) {
    WarningSinkSlot& slot = warning_sink_slot();
    const std::lock_guard lock(slot.mutex);
    WarningSink* previous = std::exchange(slot.sink, next);
    slot.installed.store(next != nullptr, std::memory_order_release);
    return previous;
}

}  // namespace

std::string_view diag_tag_text(DiagTag tag) {
    switch (tag) {
        case DiagTag::Startup:
            return "[startup] ";
        case DiagTag::Session:
            return "[session] ";
        case DiagTag::Cache:
            return "[cache] ";
        case DiagTag::Downloads:
            return "[downloads] ";
        case DiagTag::DeviceKey:
            return "[device_key] ";
        case DiagTag::WebBundle:
            return "[web-bundle] ";
        case DiagTag::ShellUpdate:
            return "[shell-update] ";
        case DiagTag::WindowState:
            return "[window-state] ";
        case DiagTag::Shell:
            return "[shell] ";
        case DiagTag::Files:
            return "[files] ";
    }
    return "[unknown] ";
}

void diag_line(DiagTag tag, std::string_view message) {
    const std::string_view prefix = diag_tag_text(tag);
    std::string line;
    line.reserve(prefix.size() + message.size() + 1);
    line.append(prefix);
    for (const char c : message) line.push_back(c == '\n' || c == '\r' ? ' ' : c);
    line.push_back('\n');

    std::shared_ptr<const DiagWriter> writer;
    {
        DiagWriterSlot& slot = diag_writer_slot();
        const std::lock_guard lock(slot.mutex);
        writer = slot.writer;
    }
    if (writer) {
        (*writer)(line);
    } else {
        write_line_to_fd(STDERR_FILENO, line);
    }
}

DiagWriter fd_diag_writer(int fd) {
    return [fd](std::string_view line) { write_line_to_fd(fd, line); };
}

ScopedDiagWriter::ScopedDiagWriter(DiagWriter writer)
    : previous_(exchange_diag_writer(std::make_shared<const DiagWriter>(std::move(writer)))) {}

ScopedDiagWriter::~ScopedDiagWriter() {
    (void)exchange_diag_writer(std::move(previous_));  // the replaced writer is ours
}

const std::string* Warning::field(std::string_view name) const {
    for (const auto& [key, value] : fields) {
        if (key == name) return &value;
    }
    return nullptr;
}

void warn(std::string_view target, std::string_view message,
          std::initializer_list<WarningField> fields) {
    WarningSinkSlot& slot = warning_sink_slot();
    if (!slot.installed.load(std::memory_order_acquire)) return;
    const std::lock_guard lock(slot.mutex);
    if (slot.sink == nullptr) return;
    Warning warning{std::string(target), std::string(message), {}};
    warning.fields.reserve(fields.size());
    for (const WarningField& field : fields) warning.fields.emplace_back(field.name, field.value);
    // Delivered under the lock: once a scope has uninstalled its sink, no delivery to it is in
    // flight.
    slot.sink->on_warning(warning);
}

ScopedWarningSink::ScopedWarningSink(WarningSink& sink) : previous_(exchange_warning_sink(&sink)) {}

ScopedWarningSink::~ScopedWarningSink() {
    (void)exchange_warning_sink(previous_);  // the replaced sink is ours
}

std::vector<Warning> WarningCapture::warnings() const {
    const std::lock_guard lock(mutex_);
    return warnings_;
}

void WarningCapture::on_warning(const Warning& warning) {
    const std::lock_guard lock(mutex_);
    warnings_.push_back(warning);
}

}  // namespace tavro
