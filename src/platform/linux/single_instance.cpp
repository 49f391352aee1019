#include "platform/linux/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/files.h"
#include "platform/linux/private_folder.h"

namespace tavro::platform_linux {

namespace {

constexpr std::string_view kMagic = "TVSI";
// Version 1 carries no fields; version 2 adds them.
constexpr std::uint8_t kPlainVersion = 1;
constexpr std::uint8_t kFieldsVersion = 2;
constexpr std::chrono::milliseconds kRetryPause{50};
constexpr int kListenBacklog = 16;

std::string os_failure(std::string_view what, int error_number) {
    return with_context("single instance", with_context(what, files::os_error_text(error_number)));
}

std::string failure(std::string_view what) {
    return with_context("single instance", what);
}

// --- The wire ---

void put_u32(std::string& out, std::uint32_t value) {
    out.push_back(static_cast<char>((value >> 24) & 0xff));
    out.push_back(static_cast<char>((value >> 16) & 0xff));
    out.push_back(static_cast<char>((value >> 8) & 0xff));
    out.push_back(static_cast<char>(value & 0xff));
}

std::uint32_t get_u32(std::span<const std::uint8_t> bytes) {
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
           (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

// Reads the body: the argument count, each argument, the working directory, then (version 2) the
// fields.
class BodyReader {
public:
    BodyReader(std::span<const std::uint8_t> body, std::uint8_t version)
        : body_(body), version_(version) {}

    Result<InstanceMessage> read() {
        InstanceMessage message;
        std::uint32_t remaining_args = 0;
        std::uint32_t remaining_fields = 0;
        std::uint32_t length = 0;
        bool token_seen = false;
        State state = State::ArgCount;
        while (true) {
            switch (state) {
                case State::ArgCount:
                    remaining_args = TAVRO_TRY(next_u32("argument count"));
                    if (remaining_args > kMaxInstanceArguments) {
                        return fail(failure("too many arguments"));
                    }
                    state = remaining_args == 0 ? State::CwdLength : State::ArgLength;
                    break;
                case State::ArgLength:
                    length = TAVRO_TRY(next_u32("argument length"));
                    state = State::ArgBytes;
                    break;
                case State::ArgBytes:
                    message.args.push_back(TAVRO_TRY(next_bytes(length, "argument")));
                    state = --remaining_args == 0 ? State::CwdLength : State::ArgLength;
                    break;
                case State::CwdLength:
                    length = TAVRO_TRY(next_u32("working directory length"));
                    state = State::CwdBytes;
                    break;
                case State::CwdBytes:
                    message.working_directory = TAVRO_TRY(next_bytes(length, "working directory"));
                    state = version_ == kFieldsVersion ? State::FieldCount : State::End;
                    break;
                case State::FieldCount:
                    remaining_fields = TAVRO_TRY(next_u32("field count"));
                    if (remaining_fields > kMaxInstanceFields)
                        return fail(failure("too many fields"));
                    state = remaining_fields == 0 ? State::End : State::Field;
                    break;
                case State::Field: {
                    const std::uint32_t key_length = TAVRO_TRY(next_u32("field key length"));
                    std::string key = TAVRO_TRY(next_bytes(key_length, "field key"));
                    const std::uint32_t value_length = TAVRO_TRY(next_u32("field value length"));
                    std::string value = TAVRO_TRY(next_bytes(value_length, "field value"));
                    // A key this build does not know was added by a later one: skipped.
                    if (key == kActivationTokenField) {
                        if (std::exchange(token_seen, true)) {
                            return fail(failure("field `" + key + "` given twice"));
                        }
                        message.activation_token = std::move(value);
                    }
                    state = --remaining_fields == 0 ? State::End : State::Field;
                    break;
                }
                case State::End:
                    if (offset_ != body_.size()) return fail(failure("bytes after the message"));
                    return message;
            }
        }
    }

private:
    enum class State { ArgCount, ArgLength, ArgBytes, CwdLength, CwdBytes, FieldCount, Field, End };

    Result<std::uint32_t> next_u32(std::string_view what) {
        if (body_.size() - offset_ < 4) return fail(failure(std::string(what) + " cut short"));
        const std::uint32_t value = get_u32(body_.subspan(offset_, 4));
        offset_ += 4;
        return value;
    }

    Result<std::string> next_bytes(std::uint32_t length, std::string_view what) {
        if (body_.size() - offset_ < length) return fail(failure(std::string(what) + " cut short"));
        const auto* begin = reinterpret_cast<const char*>(body_.data() + offset_);
        offset_ += length;
        return std::string(begin, length);
    }

    std::span<const std::uint8_t> body_;
    std::uint8_t version_;
    std::size_t offset_ = 0;
};

void put_bytes(std::string& out, std::string_view bytes) {
    put_u32(out, static_cast<std::uint32_t>(bytes.size()));
    out.append(bytes);
}

// --- Folders ---

bool socket_path_fits(const std::filesystem::path& path) {
    return path.native().size() < sizeof(sockaddr_un{}.sun_path);
}

InstancePaths paths_in(const std::filesystem::path& folder, std::string_view app_id) {
    return {folder, folder / (std::string(app_id) + ".lock"),
            folder / (std::string(app_id) + ".sock")};
}

// --- Sockets ---

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&&) = delete;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    [[nodiscard]] int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (!socket_path_fits(path)) return fail(failure("socket path too long: " + path.string()));
    std::memcpy(address.sun_path, path.c_str(), path.native().size());
    return address;
}

bool peer_is_same_user(int fd) {
    ucred credentials{};
    socklen_t size = sizeof(credentials);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return false;
    return credentials.uid == ::geteuid();
}

using Deadline = std::chrono::steady_clock::time_point;

// Waits until `fd` is ready for `events` or the deadline passes.
Status wait_ready(int fd, short events, Deadline deadline) {
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return fail(failure("the peer did not answer in time"));
        pollfd entry{fd, events, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
        if (ready > 0) return {};
        if (ready < 0 && errno != EINTR) return fail(os_failure("poll", errno));
    }
}

Status read_exact(int fd, std::uint8_t* out, std::size_t size, Deadline deadline) {
    std::size_t done = 0;
    while (done < size) {
        TAVRO_TRY(wait_ready(fd, POLLIN, deadline));
        const ssize_t got = ::recv(fd, out + done, size - done, MSG_DONTWAIT);
        if (got == 0) return fail(failure("the peer closed the connection"));
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return fail(os_failure("read", errno));
        }
        done += static_cast<std::size_t>(got);
    }
    return {};
}

Status write_all(int fd, std::string_view bytes, Deadline deadline) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        TAVRO_TRY(wait_ready(fd, POLLOUT, deadline));
        const ssize_t sent =
            ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return fail(os_failure("write", errno));
        }
        done += static_cast<std::size_t>(sent);
    }
    return {};
}

// One frame from a connection: the header first, so the body's size is checked before reading it.
Result<InstanceMessage> read_message(int fd, Deadline deadline) {
    std::vector<std::uint8_t> frame(kInstanceHeaderBytes);
    TAVRO_TRY(read_exact(fd, frame.data(), frame.size(), deadline));
    const std::uint32_t body_size = get_u32(std::span(frame).subspan(5, 4));
    if (body_size > kMaxInstanceMessageBytes - kInstanceHeaderBytes) {
        return fail(failure("message too large"));
    }
    frame.resize(kInstanceHeaderBytes + body_size);
    TAVRO_TRY(read_exact(fd, frame.data() + kInstanceHeaderBytes, body_size, deadline));
    return decode_instance_message(frame);
}

// The descriptors of a primary, before they are handed to its guard.
struct PrimaryHold {
    Fd listener;
    Fd wake_read;
    Fd wake_write;
};

// How one attempt to hand a launch over ended.
enum class Attempt {
    Taken,     // the primary acknowledged
    TryAgain,  // no one listens yet, or the primary asked for another try
    Unheard,   // the primary closed the connection without a byte
};

Result<PrimaryHold> become_primary(const InstancePaths& paths);
Result<Attempt> try_hand_over(const InstancePaths& paths, std::string_view frame,
                              Deadline deadline);

}  // namespace

// --- The wire ---

std::string encode_instance_message(const InstanceMessage& message) {
    const bool has_fields = !message.activation_token.empty();
    std::string body;
    put_u32(body, static_cast<std::uint32_t>(message.args.size()));
    for (const std::string& arg : message.args) put_bytes(body, arg);
    put_bytes(body, message.working_directory);
    if (has_fields) {
        put_u32(body, 1);
        put_bytes(body, kActivationTokenField);
        put_bytes(body, message.activation_token);
    }

    std::string frame(kMagic);
    frame.push_back(static_cast<char>(has_fields ? kFieldsVersion : kPlainVersion));
    put_u32(frame, static_cast<std::uint32_t>(body.size()));
    frame.append(body);
    return frame;
}

Result<InstanceMessage> decode_instance_message(std::span<const std::uint8_t> frame) {
    if (frame.size() > kMaxInstanceMessageBytes) return fail(failure("message too large"));
    if (frame.size() < kInstanceHeaderBytes) return fail(failure("header cut short"));
    if (std::memcmp(frame.data(), kMagic.data(), kMagic.size()) != 0) {
        return fail(failure("not a message of this application"));
    }
    const std::uint8_t version = frame[4];
    if (version != kPlainVersion && version != kFieldsVersion) {
        return fail(failure("unknown message version"));
    }
    const std::uint32_t body_size = get_u32(frame.subspan(5, 4));
    if (body_size != frame.size() - kInstanceHeaderBytes) {
        return fail(failure("message length does not match"));
    }
    return BodyReader(frame.subspan(kInstanceHeaderBytes), version).read();
}

std::string activation_token_from_environment() {
    for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return value;
    }
    return {};
}

// --- Folders ---

Result<InstancePaths> instance_paths(std::string_view app_id,
                                     std::optional<std::string> runtime_dir, uid_t uid) {
    if (app_id.empty() || app_id.find('/') != std::string_view::npos) {
        return fail(failure("bad application id"));
    }
    // The session's runtime folder, when it is what the desktop promises: ours alone.
    if (runtime_dir && !runtime_dir->empty()) {
        const std::filesystem::path folder(*runtime_dir);
        if (folder.is_absolute() && is_private_folder(folder, uid) &&
            socket_path_fits(paths_in(folder, app_id).socket)) {
            return paths_in(folder, app_id);
        }
    }
    // Otherwise a folder of our own under /tmp, named by the user; one found there must be ours.
    const std::filesystem::path folder =
        std::filesystem::path("/tmp") / (std::string(app_id) + "-" + std::to_string(uid));
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return fail(os_failure("create " + folder.string(), errno));
    }
    if (!is_private_folder(folder, uid)) {
        return fail(failure(folder.string() + " is not a private folder of this user"));
    }
    return paths_in(folder, app_id);
}

Result<InstancePaths> instance_paths_from_environment(std::string_view app_id) {
    std::optional<std::string> runtime_dir;
    if (const char* value = std::getenv("XDG_RUNTIME_DIR")) runtime_dir = value;
    return instance_paths(app_id, std::move(runtime_dir), ::geteuid());
}

// --- Acquiring ---

Result<AcquireOutcome> acquire_instance(const InstancePaths& paths,
                                        const InstanceMessage& message) {
    Fd lock(::open(paths.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (lock.get() < 0) return fail(os_failure("open " + paths.lock.string(), errno));
    std::string frame = encode_instance_message(message);
    if (frame.size() > kMaxInstanceMessageBytes) {
        return fail(failure("the argument list is too long to hand over"));
    }
    const Deadline deadline = std::chrono::steady_clock::now() + kHandOverDeadline;
    while (true) {
        // 1. A free lock makes this process the primary.
        if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
            PrimaryHold hold = TAVRO_TRY(become_primary(paths));
            return AcquireOutcome(std::unique_ptr<InstanceGuard>(
                new InstanceGuard(paths, lock.release(), hold.listener.release(),
                                  hold.wake_read.release(), hold.wake_write.release())));
        }
        if (errno != EWOULDBLOCK) return fail(os_failure("lock " + paths.lock.string(), errno));
        // 2. Someone holds it: hand the message over, or learn to try again.
        switch (TAVRO_TRY(try_hand_over(paths, frame, deadline))) {
            case Attempt::Taken:
                return AcquireOutcome(HandedOver{});
            case Attempt::Unheard:
                // A primary that reads only the first version closes on a message with fields.
                frame = encode_instance_message(
                    InstanceMessage{message.args, message.working_directory, {}});
                break;
            case Attempt::TryAgain:
                break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return fail(failure("the running instance did not take the launch in time"));
        }
        std::this_thread::sleep_for(kRetryPause);
    }
}

namespace {

Result<PrimaryHold> become_primary(const InstancePaths& paths) {
    const sockaddr_un address = TAVRO_TRY(socket_address(paths.socket));
    // A socket file left by a primary that died is stale: the lock says no one listens on it.
    if (::unlink(paths.socket.c_str()) != 0 && errno != ENOENT) {
        return fail(os_failure("remove " + paths.socket.string(), errno));
    }
    Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (listener.get() < 0) return fail(os_failure("socket", errno));
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        return fail(os_failure("bind " + paths.socket.string(), errno));
    }
    if (::listen(listener.get(), kListenBacklog) != 0) return fail(os_failure("listen", errno));
    int wake[2] = {-1, -1};
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return fail(os_failure("pipe", errno));
    return PrimaryHold{std::move(listener), Fd(wake[0]), Fd(wake[1])};
}

Result<Attempt> try_hand_over(const InstancePaths& paths, std::string_view frame,
                              Deadline deadline) {
    const sockaddr_un address = TAVRO_TRY(socket_address(paths.socket));
    Fd connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (connection.get() < 0) return fail(os_failure("socket", errno));
    if (::connect(connection.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) !=
        0) {
        const int error = errno;
        // The primary holds the lock and does not listen: it is starting or ending.
        if (error == ENOENT || error == ECONNREFUSED || error == EAGAIN) return Attempt::TryAgain;
        return fail(os_failure("the running instance cannot be reached", error));
    }
    if (!peer_is_same_user(connection.get())) {
        return fail(failure("the socket belongs to another user"));
    }
    // A primary that ends while we write or wait resets the connection: the next turn finds out.
    if (!write_all(connection.get(), frame, deadline)) return Attempt::TryAgain;
    // The answer may be long in coming while the primary is still starting.
    while (true) {
        if (auto ready = wait_ready(connection.get(), POLLIN, deadline); !ready) {
            return fail(failure("the running instance did not take the launch in time"));
        }
        std::uint8_t answer = 0;
        const ssize_t got = ::recv(connection.get(), &answer, 1, MSG_DONTWAIT);
        if (got == 1) {
            if (answer == kInstanceAck) return Attempt::Taken;
            if (answer == kInstanceRetry) return Attempt::TryAgain;
            return fail(failure("the running instance gave an unknown answer"));
        }
        if (got == 0) return Attempt::Unheard;
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return Attempt::TryAgain;
    }
}

void send_answer(int connection, std::uint8_t answer) {
    const char byte = static_cast<char>(answer);
    // Whether or not the sender is still there to hear it.
    (void)write_all(connection, std::string_view(&byte, 1),  // the sender may have gone
                    std::chrono::steady_clock::now() + kIoDeadline);
}

}  // namespace

// --- Handing a launch on ---

struct HandOff::State {
    std::mutex mutex;
    std::condition_variable answered_cv;
    std::optional<bool> answer;
};

HandOff& HandOff::operator=(HandOff&& other) noexcept {
    if (this != &other) {
        answer(false);
        state_ = std::move(other.state_);
    }
    return *this;
}

HandOff::~HandOff() {
    answer(false);
}

void HandOff::taken() && {
    answer(true);
}

void HandOff::answer(bool taken) {
    auto state = std::exchange(state_, nullptr);
    if (state == nullptr) return;
    {
        std::lock_guard lock(state->mutex);
        if (!state->answer) state->answer = taken;
    }
    state->answered_cv.notify_all();
}

// --- The primary ---

InstanceGuard::InstanceGuard(InstancePaths paths, int lock_fd, int listen_fd, int wake_read,
                             int wake_write)
    : paths_(std::move(paths)),
      lock_fd_(lock_fd),
      listen_fd_(listen_fd),
      wake_read_(wake_read),
      wake_write_(wake_write) {
    // Launches are read from the start; each waits for the program to take launches.
    listener_ = std::thread([this] { serve(); });
}

InstanceGuard::~InstanceGuard() {
    stop_taking();
    const char stop = 1;
    // A full pipe already holds a wake-up: the listener wakes either way.
    (void)!::write(wake_write_, &stop, 1);  // a full pipe already wakes
    listener_.join();
    ::close(listen_fd_);
    ::close(wake_read_);
    ::close(wake_write_);
    // The socket goes before the lock, so a successor never finds our file after taking over.
    ::unlink(paths_.socket.c_str());
    ::close(lock_fd_);
}

void InstanceGuard::start(OnMessage on_message) {
    {
        std::lock_guard lock(mutex_);
        if (on_message_ || !on_message) return;
        on_message_ = std::move(on_message);
    }
    changed_.notify_all();
}

void InstanceGuard::stop_taking() {
    std::shared_ptr<HandOff::State> waiting;
    {
        std::lock_guard lock(mutex_);
        taking_ = false;
        waiting = waiting_;
    }
    changed_.notify_all();
    if (waiting != nullptr) {
        // Taken under its own lock, so the listener cannot miss the wake-up between its check and
        // its wait.
        { std::lock_guard lock(waiting->mutex); }
        waiting->answered_cv.notify_all();
    }
}

void InstanceGuard::resume_taking() {
    {
        std::lock_guard lock(mutex_);
        taking_ = true;
    }
    changed_.notify_all();
}

void InstanceGuard::serve() {
    while (true) {
        pollfd entries[2] = {{listen_fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
        if (::poll(entries, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (entries[1].revents != 0) return;
        if ((entries[0].revents & POLLIN) == 0) continue;
        Fd connection(::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC));
        if (connection.get() < 0) continue;
        serve_one(connection.get());
    }
}

InstanceGuard::OnMessage InstanceGuard::wait_for_handler() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !taking_ || on_message_ != nullptr; });
    return taking_ ? on_message_ : nullptr;
}

bool InstanceGuard::wait_for_answer(const std::shared_ptr<HandOff::State>& state) {
    std::unique_lock lock(state->mutex);
    state->answered_cv.wait(lock, [&] {
        if (state->answer) return true;
        std::lock_guard guard_lock(mutex_);
        return !taking_;
    });
    return state->answer.value_or(false);
}

void InstanceGuard::serve_one(int connection) {
    // Another user's process may reach the socket only through a folder we did not make private;
    // either way it is not ours to obey.
    if (!peer_is_same_user(connection)) return;
    auto message = read_message(connection, std::chrono::steady_clock::now() + kIoDeadline);
    // A message we cannot read gets no answer: its sender may be an older build that tries again
    // with the first version.
    if (!message) return;
    OnMessage on_message = wait_for_handler();
    if (!on_message) {
        send_answer(connection, kInstanceRetry);
        return;
    }
    auto state = std::make_shared<HandOff::State>();
    {
        std::lock_guard lock(mutex_);
        waiting_ = state;
    }
    on_message(std::move(*message), HandOff(state));
    const bool taken = wait_for_answer(state);
    {
        std::lock_guard lock(mutex_);
        waiting_ = nullptr;
    }
    send_answer(connection, taken ? kInstanceAck : kInstanceRetry);
}

}  // namespace tavro::platform_linux
