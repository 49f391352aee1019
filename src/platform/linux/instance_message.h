// The message a second launch hands to the running instance, and its form on the wire.
//
// The wire: "TVSI", a version byte, body length (u32 big-endian), body. Version 1's body is the
// argument count (u32), each argument as length (u32) + bytes, then the working directory as
// length (u32) + bytes. Version 2 appends named fields: a count (u32, at most kMaxInstanceFields),
// then each as key length (u32) + key + value length (u32) + value; a reader skips keys it does
// not know, so a field added later needs no new version. The one key so far is
// "activation-token". A sender writes version 1 when it has no field, so a primary that only reads
// version 1 still takes it. Arguments and values travel as bytes: nothing is assumed about their
// encoding.
//
// Thread-safety: any thread (pure functions, and a read of the environment). Errors: "single
// instance: {what}" for a frame that is not one whole message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"

namespace tavro::platform_linux {

inline constexpr std::size_t kMaxInstanceMessageBytes = 256 * 1024;
inline constexpr std::uint32_t kMaxInstanceArguments = 4096;
inline constexpr std::uint32_t kMaxInstanceFields = 32;
// The key of the activation token among a message's fields.
inline constexpr std::string_view kActivationTokenField = "activation-token";

// What a second launch hands to the running instance.
struct InstanceMessage {
    std::vector<std::string> args;  // the full argument list, program path first
    std::string working_directory;
    // The launch's activation token (XDG_ACTIVATION_TOKEN or DESKTOP_STARTUP_ID); empty for none.
    std::string activation_token{};
    friend bool operator==(const InstanceMessage&, const InstanceMessage&) = default;
};

// The wire form of a message (header included): version 1 without fields, version 2 with them.
[[nodiscard]] std::string encode_instance_message(const InstanceMessage& message);
// Reads exactly one whole frame of either version and fails on anything else: a wrong magic or
// version, a length over the cap or not matching, a count over its cap, a field running past the
// end, a known field given twice, bytes left over.
[[nodiscard]] Result<InstanceMessage> decode_instance_message(std::span<const std::uint8_t> frame);
inline constexpr std::size_t kInstanceHeaderBytes = 9;

// The activation token this process was started with: XDG_ACTIVATION_TOKEN (Wayland), else
// DESKTOP_STARTUP_ID (X11 startup notification), else empty.
[[nodiscard]] std::string activation_token_from_environment();

// The body length a frame's header announces (the header's last four bytes, big-endian); `header`
// holds at least kInstanceHeaderBytes.
[[nodiscard]] std::uint32_t instance_body_size(std::span<const std::uint8_t> header);

}  // namespace tavro::platform_linux
