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

namespace tavro::platform_linux {

namespace {

constexpr std::string_view kMagic = "TVSI";
constexpr std::uint8_t kWireVersion = 1;
constexpr std::chrono::milliseconds kConnectRetryPause{50};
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

// Reads the body: the argument count, each argument, then the working directory.
class BodyReader {
public:
    explicit BodyReader(std::span<const std::uint8_t> body) : body_(body) {}

    Result<InstanceMessage> read() {
        InstanceMessage message;
        std::uint32_t remaining_args = 0;
        std::uint32_t length = 0;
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
                    state = State::End;
                    break;
                case State::End:
                    if (offset_ != body_.size()) return fail(failure("bytes after the message"));
                    return message;
            }
        }
    }

private:
    enum class State { ArgCount, ArgLength, ArgBytes, CwdLength, CwdBytes, End };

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
    std::size_t offset_ = 0;
};

// --- Folders ---

bool is_private_folder(const std::filesystem::path& path, uid_t uid) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return false;
    return S_ISDIR(info.st_mode) && info.st_uid == uid && (info.st_mode & 077) == 0;
}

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

Result<PrimaryHold> become_primary(const InstancePaths& paths);
Result<AcquireOutcome> hand_over(const InstancePaths& paths, const InstanceMessage& message);

}  // namespace

// --- The wire ---

std::string encode_instance_message(const InstanceMessage& message) {
    std::string body;
    put_u32(body, static_cast<std::uint32_t>(message.args.size()));
    for (const std::string& arg : message.args) {
        put_u32(body, static_cast<std::uint32_t>(arg.size()));
        body.append(arg);
    }
    put_u32(body, static_cast<std::uint32_t>(message.working_directory.size()));
    body.append(message.working_directory);

    std::string frame(kMagic);
    frame.push_back(static_cast<char>(kWireVersion));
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
    if (frame[4] != kWireVersion) return fail(failure("unknown message version"));
    const std::uint32_t body_size = get_u32(frame.subspan(5, 4));
    if (body_size != frame.size() - kInstanceHeaderBytes) {
        return fail(failure("message length does not match"));
    }
    return BodyReader(frame.subspan(kInstanceHeaderBytes)).read();
}

// --- Folders ---

Result<InstancePaths> instance_paths(std::string_view app_id,
                                     std::optional<std::string> runtime_dir, uid_t uid) {
    if (app_id.empty() || app_id.find('/') != std::string_view::npos) {
        return fail(failure("bad application id"));
    }
    // 1. The session's runtime folder, when it is what the desktop promises: ours alone.
    if (runtime_dir && !runtime_dir->empty()) {
        const std::filesystem::path folder(*runtime_dir);
        if (folder.is_absolute() && is_private_folder(folder, uid) &&
            socket_path_fits(paths_in(folder, app_id).socket)) {
            return paths_in(folder, app_id);
        }
    }
    // 2. Otherwise a folder of our own under /tmp, named by the user; one found there must be ours.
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
    // 1. A free lock makes this process the primary.
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
        PrimaryHold hold = TAVRO_TRY(become_primary(paths));
        return AcquireOutcome(std::unique_ptr<InstanceGuard>(
            new InstanceGuard(paths, lock.release(), hold.listener.release(),
                              hold.wake_read.release(), hold.wake_write.release())));
    }
    if (errno != EWOULDBLOCK) return fail(os_failure("lock " + paths.lock.string(), errno));
    // 2. Someone holds it: hand the message over.
    return hand_over(paths, message);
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

Result<Fd> connect_to_primary(const InstancePaths& paths) {
    const sockaddr_un address = TAVRO_TRY(socket_address(paths.socket));
    const Deadline deadline = std::chrono::steady_clock::now() + kConnectDeadline;
    while (true) {
        Fd connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (connection.get() < 0) return fail(os_failure("socket", errno));
        if (::connect(connection.get(), reinterpret_cast<const sockaddr*>(&address),
                      sizeof(address)) == 0) {
            return connection;
        }
        const int error = errno;
        // The primary may hold the lock and not listen yet; anything else will not get better.
        const bool not_yet = error == ENOENT || error == ECONNREFUSED || error == EAGAIN;
        if (!not_yet || std::chrono::steady_clock::now() >= deadline) {
            return fail(os_failure("the running instance cannot be reached", error));
        }
        std::this_thread::sleep_for(kConnectRetryPause);
    }
}

Result<AcquireOutcome> hand_over(const InstancePaths& paths, const InstanceMessage& message) {
    const std::string frame = encode_instance_message(message);
    if (frame.size() > kMaxInstanceMessageBytes) {
        return fail(failure("the argument list is too long to hand over"));
    }
    Fd connection = TAVRO_TRY(connect_to_primary(paths));
    if (!peer_is_same_user(connection.get())) {
        return fail(failure("the socket belongs to another user"));
    }
    const Deadline deadline = std::chrono::steady_clock::now() + kIoDeadline;
    TAVRO_TRY(write_all(connection.get(), frame, deadline));
    std::uint8_t ack = 0;
    if (auto got = read_exact(connection.get(), &ack, 1, deadline); !got || ack != kInstanceAck) {
        return fail(failure("the running instance did not acknowledge"));
    }
    return AcquireOutcome(HandedOver{});
}

}  // namespace

// --- The primary ---

InstanceGuard::InstanceGuard(InstancePaths paths, int lock_fd, int listen_fd, int wake_read,
                             int wake_write)
    : paths_(std::move(paths)),
      lock_fd_(lock_fd),
      listen_fd_(listen_fd),
      wake_read_(wake_read),
      wake_write_(wake_write) {}

InstanceGuard::~InstanceGuard() {
    if (listener_.joinable()) {
        const char stop = 1;
        // A full pipe already holds a wake-up: the listener wakes either way.
        (void)!::write(wake_write_, &stop, 1);
        listener_.join();
    }
    ::close(listen_fd_);
    ::close(wake_read_);
    ::close(wake_write_);
    // The socket goes before the lock, so a successor never finds our file after taking over.
    ::unlink(paths_.socket.c_str());
    ::close(lock_fd_);
}

void InstanceGuard::start(OnMessage on_message) {
    if (listener_.joinable()) return;
    listener_ = std::thread([this, on_message = std::move(on_message)] { serve(on_message); });
}

void InstanceGuard::serve(const OnMessage& on_message) {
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
        serve_one(connection.get(), on_message);
    }
}

void InstanceGuard::serve_one(int connection, const OnMessage& on_message) const {
    // Another user's process may reach the socket only through a folder we did not make private;
    // either way it is not ours to obey.
    if (!peer_is_same_user(connection)) return;
    const Deadline deadline = std::chrono::steady_clock::now() + kIoDeadline;
    auto message = read_message(connection, deadline);
    if (!message) return;
    on_message(std::move(*message));
    const char ack = static_cast<char>(kInstanceAck);
    // The message is taken whether or not the sender is still there to hear so.
    (void)write_all(connection, std::string_view(&ack, 1), deadline);
}

}  // namespace tavro::platform_linux
