/*
 * Builds the masked, final frames a client sends and turns a server's bytes into whole messages.
 * `append_client_frame` writes the first byte, the length in one of three widths, the mask key,
 * then the payload XORed in place. `WsMessageReader::next` walks frames from the front of its
 * input, moving `used` past each frame it takes. Fragments of a text or binary message build up in
 * `partial_` until a final frame arrives, while control frames come back at once. Any refusal is
 * stored in `failure_`, so every later call fails with the same text.
 */
#include "net/ws_frames.h"

#include <utility>

#include "base/text.h"

namespace tavro::net {

namespace {

enum Opcode : std::uint8_t {
    kContinuation = 0x0,
    kText = 0x1,
    kBinary = 0x2,
    kClose = 0x8,
    kPing = 0x9,
    kPong = 0xA,
};

constexpr std::uint8_t kFin = 0x80;
constexpr std::uint8_t kReserved = 0x70;
constexpr std::uint8_t kMasked = 0x80;

std::uint8_t opcode_of(WsKind kind) {
    switch (kind) {
        case WsKind::Text:
            return kText;
        case WsKind::Binary:
            return kBinary;
        case WsKind::Ping:
            return kPing;
        case WsKind::Pong:
            return kPong;
        case WsKind::Close:
            return kClose;
    }
    // Reached only when `kind` holds a value outside its enumerators.
    return kBinary;
}

// Reads the bytes most significant first: "\x01\x2C" gives 300. Callers pass at most 8 bytes, so
// nothing is shifted out.
std::uint64_t big_endian(std::string_view bytes) {
    std::uint64_t value = 0;
    for (char c : bytes) value = (value << 8) | static_cast<unsigned char>(c);
    return value;
}

}  // namespace

std::string_view to_string(WsKind kind) {
    switch (kind) {
        case WsKind::Text:
            return "text";
        case WsKind::Binary:
            return "binary";
        case WsKind::Ping:
            return "ping";
        case WsKind::Pong:
            return "pong";
        case WsKind::Close:
            return "close";
    }
    return "unknown";
}

void append_client_frame(std::string& out, WsKind kind, std::string_view payload,
                         const WsMask& mask) {
    const std::size_t size = payload.size();
    // 14 covers the largest header: 2 fixed bytes, 8 length bytes and 4 mask bytes.
    out.reserve(out.size() + 14 + size);
    out.push_back(static_cast<char>(kFin | opcode_of(kind)));
    // A 300-byte payload takes the 126 marker and then 0x01 0x2C. A 70000-byte payload takes the
    // 127 marker and eight length bytes.
    if (size < 126) {
        out.push_back(static_cast<char>(kMasked | size));
    } else if (size <= 0xFFFF) {
        out.push_back(static_cast<char>(kMasked | 126));
        out.push_back(static_cast<char>(size >> 8));
        out.push_back(static_cast<char>(size & 0xFF));
    } else {
        out.push_back(static_cast<char>(kMasked | 127));
        for (int shift = 56; shift >= 0; shift -= 8) {
            out.push_back(static_cast<char>((static_cast<std::uint64_t>(size) >> shift) & 0xFF));
        }
    }
    for (std::uint8_t byte : mask) out.push_back(static_cast<char>(byte));
    const std::size_t start = out.size();
    out.append(payload);
    // Byte i of the payload is XORed with mask[i % 4], so the key repeats every four bytes.
    for (std::size_t i = 0; i < size; ++i) {
        out[start + i] =
            static_cast<char>(static_cast<unsigned char>(out[start + i]) ^ mask[i % 4]);
    }
}

Result<std::optional<WsMessage>> WsMessageReader::next(std::string_view input, std::size_t& used) {
    used = 0;
    if (failure_) return fail(*failure_);
    const auto refuse = [this](std::string text) -> Result<std::optional<WsMessage>> {
        failure_ = text;
        return fail(std::move(text));
    };
    for (;;) {
        const std::string_view rest = input.substr(used);
        // Returning nullopt here may still leave `used` above zero. Fragments already taken now
        // live in `partial_`, so the caller must drop those bytes before calling again.
        if (rest.size() < 2) return std::nullopt;
        const auto first = static_cast<std::uint8_t>(rest[0]);
        const auto second = static_cast<std::uint8_t>(rest[1]);
        const bool fin = (first & kFin) != 0;
        const std::uint8_t opcode = first & 0x0F;

        std::size_t header = 2;
        std::uint64_t length = second & 0x7F;
        // The reserved-bit and mask checks below run only once the extended length bytes have
        // arrived. A short header just waits.
        if (length == 126) {
            if (rest.size() < 4) return std::nullopt;
            length = big_endian(rest.substr(2, 2));
            header = 4;
        } else if (length == 127) {
            if (rest.size() < 10) return std::nullopt;
            length = big_endian(rest.substr(2, 8));
            header = 10;
            // The 64-bit length field must have its top bit clear.
            if ((length >> 63) != 0) return refuse("protocol: a frame length with its top bit set");
        }

        if ((first & kReserved) != 0) return refuse("protocol: reserved bits set");
        if ((second & kMasked) != 0) return refuse("protocol: a masked frame from the server");

        WsKind kind = WsKind::Binary;
        switch (opcode) {
            case kContinuation:
                if (!partial_kind_) return refuse("protocol: a continuation with no message");
                kind = *partial_kind_;
                break;
            case kText:
            case kBinary:
                if (partial_kind_) return refuse("protocol: a new message inside a fragmented one");
                kind = opcode == kText ? WsKind::Text : WsKind::Binary;
                break;
            case kClose:
                kind = WsKind::Close;
                break;
            case kPing:
                kind = WsKind::Ping;
                break;
            case kPong:
                kind = WsKind::Pong;
                break;
            default:
                return refuse("protocol: unknown opcode " + std::to_string(opcode));
        }

        // Unknown opcodes were refused above, so only close (0x8), ping (0x9) and pong (0xA) count
        // as control here.
        const bool control = opcode >= kClose;
        if (control) {
            if (!fin) return refuse("protocol: a fragmented control frame");
            if (length > kWsControlLimit) {
                return refuse("protocol: a control frame of " + std::to_string(length) + " bytes");
            }
        } else {
            // Refused on the header alone: the payload is never waited for.
            const std::size_t held = opcode == kContinuation ? partial_.size() : 0;
            // `held` never exceeds `limit_`, because each fragment added to it passed this check,
            // so the subtraction cannot wrap. With a 16 MiB limit and 10 MiB held, a continuation
            // announcing 7 MiB is refused.
            if (length > limit_ - held) {
                return refuse("message too big: more than " + std::to_string(limit_) + " bytes");
            }
        }

        if (rest.size() - header < length) return std::nullopt;
        const std::string_view payload = rest.substr(header, static_cast<std::size_t>(length));
        used += header + static_cast<std::size_t>(length);

        // Control frames return without touching `partial_`, so a fragmented message carries on
        // with its next continuation.
        if (control) {
            if (kind == WsKind::Close && payload.size() == 1) {
                return refuse("protocol: a close frame with a 1-byte body");
            }
            return WsMessage{kind, std::string(payload)};
        }
        if (opcode != kContinuation) {
            partial_kind_ = kind;
            partial_.assign(payload);
        } else {
            partial_.append(payload);
        }
        // A non-final fragment has been stored, so the loop reads the next frame from the same
        // input.
        if (!fin) continue;
        WsMessage message{kind, std::exchange(partial_, std::string())};
        partial_kind_.reset();
        // UTF-8 is checked over the whole reassembled text, so a character split across fragments
        // passes.
        if (kind == WsKind::Text && !text::is_valid_utf8(message.payload)) {
            return refuse("protocol: a text message that is not UTF-8");
        }
        return message;
    }
}

}  // namespace tavro::net
