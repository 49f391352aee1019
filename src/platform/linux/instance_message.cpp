/*
 * Encodes and decodes the frame a second launch sends to the running instance: a four-byte magic,
 * a version byte, a big-endian body length, then the body. Encoding writes version 2 with one
 * activation-token field only when the token is non-empty, and version 1 otherwise, so the version
 * byte tells the reader whether fields follow. Decoding checks the header and the total length
 * first. It then hands the body to BodyReader, a state machine that reads each length-prefixed
 * piece and fails on a cut-short piece, a count over its cap, a repeated token or bytes left over.
 */
#include "platform/linux/instance_message.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/linux/instance_failure.h"

namespace tavro::platform_linux {

namespace {

// Compared byte for byte with a frame's first four bytes, and written as the first four bytes of
// every encoded frame.
constexpr std::string_view kMagic = "TVSI";
// Version 1 carries no fields; version 2 adds them.
constexpr std::uint8_t kPlainVersion = 1;
constexpr std::uint8_t kFieldsVersion = 2;

// Big-endian, most significant byte first: 0x01020304 becomes the bytes 01 02 03 04, the order
// get_u32 reads back.
void put_u32(std::string& out, std::uint32_t value) {
    out.push_back(static_cast<char>((value >> 24) & 0xff));
    out.push_back(static_cast<char>((value >> 16) & 0xff));
    out.push_back(static_cast<char>((value >> 8) & 0xff));
    out.push_back(static_cast<char>(value & 0xff));
}

// The inverse of put_u32; it reads bytes[0] to bytes[3] without checking the span's size, so the
// caller must supply at least four bytes.
std::uint32_t get_u32(std::span<const std::uint8_t> bytes) {
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
           (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

// Reads the body: the argument count, each argument, the working directory, then (version 2) the
// fields.
class BodyReader {
public:
    // `version` is the header byte, already checked by the decoder; only kFieldsVersion makes the
    // reader go on past the working directory.
    BodyReader(std::span<const std::uint8_t> body, std::uint8_t version)
        : body_(body), version_(version) {}

    // Walks the states in wire order, each consuming one piece and choosing the next, so a zero
    // count skips the pieces it would introduce; for example, an argument count of 0 goes straight
    // to CwdLength. Any failure of next_u32 or next_bytes returns at once through TAVRO_TRY.
    Result<InstanceMessage> read() {
        InstanceMessage message;
        std::uint32_t remaining_args = 0;
        std::uint32_t remaining_fields = 0;
        std::uint32_t length = 0;
        // Catches a second activation-token field; unknown keys may repeat freely because they are
        // never recorded.
        bool token_seen = false;
        State state = State::ArgCount;
        while (true) {
            switch (state) {
                case State::ArgCount:
                    remaining_args = TAVRO_TRY(next_u32("argument count"));
                    // Checked before any argument is read, so a huge announced count fails at once
                    // instead of looping; the bytes themselves are still bounded by the body
                    // length.
                    if (remaining_args > kMaxInstanceArguments) {
                        return fail(instance_failure("too many arguments"));
                    }
                    state = remaining_args == 0 ? State::CwdLength : State::ArgLength;
                    break;
                case State::ArgLength:
                    length = TAVRO_TRY(next_u32("argument length"));
                    state = State::ArgBytes;
                    break;
                case State::ArgBytes:
                    message.args.push_back(TAVRO_TRY(next_bytes(length, "argument")));
                    // Pre-decrement: with two arguments the count goes 2 to 1 (ArgLength again),
                    // then 1 to 0 (CwdLength). ArgBytes is only entered with a count of at least
                    // one, so it cannot wrap.
                    state = --remaining_args == 0 ? State::CwdLength : State::ArgLength;
                    break;
                case State::CwdLength:
                    length = TAVRO_TRY(next_u32("working directory length"));
                    state = State::CwdBytes;
                    break;
                case State::CwdBytes:
                    message.working_directory = TAVRO_TRY(next_bytes(length, "working directory"));
                    // A version-1 body ends with the working directory, so anything after it is
                    // refused as leftover bytes in End.
                    state = version_ == kFieldsVersion ? State::FieldCount : State::End;
                    break;
                case State::FieldCount:
                    remaining_fields = TAVRO_TRY(next_u32("field count"));
                    if (remaining_fields > kMaxInstanceFields) {
                        return fail(instance_failure("too many fields"));
                    }
                    state = remaining_fields == 0 ? State::End : State::Field;
                    break;
                case State::Field: {
                    const std::uint32_t key_length = TAVRO_TRY(next_u32("field key length"));
                    std::string key = TAVRO_TRY(next_bytes(key_length, "field key"));
                    const std::uint32_t value_length = TAVRO_TRY(next_u32("field value length"));
                    std::string value = TAVRO_TRY(next_bytes(value_length, "field value"));
                    // A key this build does not know was added by a later one: skipped.
                    if (key == kActivationTokenField) {
                        // std::exchange sets the flag and returns its old value, so the first
                        // token passes and a second one fails.
                        if (std::exchange(token_seen, true)) {
                            return fail(instance_failure("field `" + key + "` given twice"));
                        }
                        // Key and value are both read before the key is compared, so an unknown
                        // field is skipped by consuming its bytes and dropping them.
                        message.activation_token = std::move(value);
                    }
                    state = --remaining_fields == 0 ? State::End : State::Field;
                    break;
                }
                case State::End:
                    // Every piece has been consumed by now; a body longer than its counts describe
                    // is refused rather than ignored.
                    if (offset_ != body_.size()) {
                        return fail(instance_failure("bytes after the message"));
                    }
                    return message;
            }
        }
    }

private:
    enum class State { ArgCount, ArgLength, ArgBytes, CwdLength, CwdBytes, FieldCount, Field, End };

    Result<std::uint32_t> next_u32(std::string_view what) {
        // offset_ never passes body_.size(), so this is the count of unread bytes and cannot
        // underflow.
        if (body_.size() - offset_ < 4) {
            return fail(instance_failure(std::string(what) + " cut short"));
        }
        const std::uint32_t value = get_u32(body_.subspan(offset_, 4));
        offset_ += 4;
        return value;
    }

    Result<std::string> next_bytes(std::uint32_t length, std::string_view what) {
        // Comparing the unread bytes with `length`, rather than adding offset_ and length, keeps a
        // length near 2^32 from overflowing the sum.
        if (body_.size() - offset_ < length) {
            return fail(instance_failure(std::string(what) + " cut short"));
        }
        // The returned string holds its own copy of the bytes, so the message outlives the frame
        // buffer.
        const auto* begin = reinterpret_cast<const char*>(body_.data() + offset_);
        offset_ += length;
        return std::string(begin, length);
    }

    std::span<const std::uint8_t> body_;
    std::uint8_t version_;
    std::size_t offset_ = 0;
};

// Writes the length-prefixed form that next_bytes reads: a u32 length, then the raw bytes, with no
// terminator.
void put_bytes(std::string& out, std::string_view bytes) {
    put_u32(out, static_cast<std::uint32_t>(bytes.size()));
    out.append(bytes);
}

}  // namespace

// Bytes 5 to 8 follow the four magic bytes and the version byte; the caller passes at least
// kInstanceHeaderBytes (9).
std::uint32_t instance_body_size(std::span<const std::uint8_t> header) {
    return get_u32(header.subspan(5, 4));
}

std::string encode_instance_message(const InstanceMessage& message) {
    // An empty token means there is no field to send, which selects version 1 so a reader that
    // only knows version 1 still accepts it.
    const bool has_fields = !message.activation_token.empty();
    std::string body;
    put_u32(body, static_cast<std::uint32_t>(message.args.size()));
    for (const std::string& arg : message.args) put_bytes(body, arg);
    put_bytes(body, message.working_directory);
    if (has_fields) {
        // The field count is fixed at 1 because the token is the only field written.
        put_u32(body, 1);
        put_bytes(body, kActivationTokenField);
        put_bytes(body, message.activation_token);
    }

    // The header is built after the body so that it can state the body's length. For example, no
    // arguments, an empty working directory and no token give an 8-byte body (two zero u32s) and a
    // 17-byte frame.
    std::string frame(kMagic);
    frame.push_back(static_cast<char>(has_fields ? kFieldsVersion : kPlainVersion));
    put_u32(frame, static_cast<std::uint32_t>(body.size()));
    frame.append(body);
    return frame;
}

Result<InstanceMessage> decode_instance_message(std::span<const std::uint8_t> frame) {
    // The size cap comes first, so an oversized frame is refused before any of its bytes are
    // inspected.
    if (frame.size() > kMaxInstanceMessageBytes) return fail(instance_failure("message too large"));
    // From here on the frame holds at least the nine header bytes, so the magic, version and
    // length reads below stay in bounds.
    if (frame.size() < kInstanceHeaderBytes) return fail(instance_failure("header cut short"));
    if (std::memcmp(frame.data(), kMagic.data(), kMagic.size()) != 0) {
        return fail(instance_failure("not a message of this application"));
    }
    const std::uint8_t version = frame[4];
    if (version != kPlainVersion && version != kFieldsVersion) {
        return fail(instance_failure("unknown message version"));
    }
    const std::uint32_t body_size = get_u32(frame.subspan(5, 4));
    // The announced body length must equal exactly what follows the header; frame.size() is at
    // least 9 here, so the subtraction cannot underflow.
    if (body_size != frame.size() - kInstanceHeaderBytes) {
        return fail(instance_failure("message length does not match"));
    }
    return BodyReader(frame.subspan(kInstanceHeaderBytes), version).read();
}

// XDG_ACTIVATION_TOKEN is tried first; an unset or empty variable falls through to the next, and
// an empty string comes back when neither has a value.
std::string activation_token_from_environment() {
    for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
        const char* value = std::getenv(name);
        // Copied into a std::string, so later changes to the environment do not alter the result.
        if (value != nullptr && *value != '\0') return value;
    }
    return {};
}

}  // namespace tavro::platform_linux
