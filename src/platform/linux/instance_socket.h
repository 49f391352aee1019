// The single instance's side of its Unix-domain socket, shared by the launch that hands over and
// the primary that listens: the socket's address, the peer's user, and reads and writes bounded by
// a deadline, so a stuck or hostile peer can neither hang nor flood either end. Descriptors are
// owned by `files::UniqueFd` (base/fd.h); these functions only use them.
//
// Threads: any (plain system calls on the caller's descriptor). Errors: "single instance: {what}"
// and "single instance: {what}: {os text}" (instance_failure.h).
#pragma once

#include <sys/types.h>
#include <sys/un.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/errors.h"
#include "platform/linux/instance_message.h"

namespace tavro::platform_linux {

using Deadline = std::chrono::steady_clock::time_point;

// The address of the socket at `path`; fails when the path does not fit one.
[[nodiscard]] Result<sockaddr_un> socket_address(const std::filesystem::path& path);

// True when the peer of the connected socket `fd` runs as this process's user (SO_PEERCRED).
[[nodiscard]] bool peer_is_same_user(int fd);

// The process at the other end of the connected socket `fd` (SO_PEERCRED): for a launch, the
// process that listens, the running instance. Nothing when the system does not tell.
[[nodiscard]] std::optional<pid_t> peer_process(int fd);

// Waits until `fd` is ready for `events` or the deadline passes.
[[nodiscard]] Status wait_ready(int fd, short events, Deadline deadline);

// Exactly `size` bytes, or an error for a closed connection, a failed read or the deadline.
[[nodiscard]] Status read_exact(int fd, std::uint8_t* out, std::size_t size, Deadline deadline);

// All of `bytes`, or an error for a failed write or the deadline.
[[nodiscard]] Status send_all(int fd, std::string_view bytes, Deadline deadline);

// One frame from a connection: the header first, so the body's size is checked before reading it.
[[nodiscard]] Result<InstanceMessage> read_message(int fd, Deadline deadline);

// The primary's one-byte answer, within kIoDeadline, whether or not the sender still listens.
void send_answer(int connection, std::uint8_t answer);

// A launch's end of the connection `fd` shut down for good, before the launch gives up: from then
// on an answer of the primary fails to send, and the program does not act on the launch. The
// answer byte that arrived before is still read here and given back, if there was one.
[[nodiscard]] std::optional<std::uint8_t> withdraw_launch(int fd);

}  // namespace tavro::platform_linux
