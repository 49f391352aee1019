/*
 * Tests the WebSocket framing code from both ends: frames built by append_client_frame are taken
 * apart byte by byte, and a WsMessageReader is fed server frames built by hand. wire() turns a
 * ServerFrame into bytes, with any field free to be wrong, and read_all hands those bytes to a
 * reader in pieces of a chosen size, as a transport would. The tests check that messages assemble
 * the same whatever the piece size, that each protocol error stops the reader for good, that the
 * size limit is enforced on headers and across fragments, and that a partial frame is left
 * unconsumed.
 */
#include "net/ws_frames.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tavro::net {
namespace {

// A frame as a server writes it; every field can be made wrong.
struct ServerFrame {
    std::uint8_t opcode = 0x1;
    std::string payload{};
    bool fin = true;
    // Or'ed straight into the first byte, so a test can set bits the reader must refuse.
    std::uint8_t reserved = 0;  // the RSV bits, already in place (0x40, 0x20, 0x10)
    // Sets the mask bit and puts a four-byte key before the payload, which a reader must refuse
    // from a server.
    bool masked = false;
    // Announce this length instead of the payload's own.
    std::optional<std::uint64_t> announced{};
};

// Uses the shortest length form, the way the format lays it out: a payload of 5 gives one length
// byte 0x05, 126 gives marker 126 then 0x00 0x7E, and 70000 gives marker 127 then eight bytes.
std::string wire(const ServerFrame& frame) {
    std::string out;
    out.push_back(static_cast<char>((frame.fin ? 0x80 : 0) | frame.reserved | frame.opcode));
    // An announced length lets the header claim a size that no payload follows, such as 1 << 20 in
    // the limit test.
    const std::uint64_t length = frame.announced.value_or(frame.payload.size());
    const char mask_bit = frame.masked ? static_cast<char>(0x80) : 0;
    if (length < 126) {
        out.push_back(static_cast<char>(mask_bit | static_cast<char>(length)));
    } else if (length <= 0xFFFF) {
        out.push_back(static_cast<char>(mask_bit | 126));
        out.push_back(static_cast<char>(length >> 8));
        out.push_back(static_cast<char>(length & 0xFF));
    } else {
        out.push_back(static_cast<char>(mask_bit | 127));
        // Big-endian, most significant byte first, so the shift starts at 56.
        for (int shift = 56; shift >= 0; shift -= 8) {
            out.push_back(static_cast<char>((length >> shift) & 0xFF));
        }
    }
    if (frame.masked) out.append("\0\0\0\0", 4);
    out += frame.payload;
    return out;
}

std::string wire(const std::vector<ServerFrame>& frames) {
    std::string out;
    for (const auto& frame : frames) out += wire(frame);
    return out;
}

// What a reader makes of `bytes` handed over `step` bytes at a time, as a transport would: every
// message in order, then the error that stopped it ("" when none).
struct Read {
    std::vector<WsMessage> messages;
    std::string error;
};

// Feeds only when the reader has nothing more to give, so every whole frame already held comes out
// before more bytes arrive. Ends on the first error, or once all bytes are fed and the reader
// still has nothing; a trailing partial frame then ends the read without an error.
Read read_all(const std::string& bytes, std::size_t step, std::size_t limit = kWsMessageLimit) {
    WsMessageReader reader(limit);
    Read out;
    std::string held;
    std::size_t fed = 0;
    for (;;) {
        std::size_t used = 0;
        // Three outcomes: an error, a message, or nothing until more bytes come. used counts the
        // bytes the reader took from held.
        auto next = reader.next(held, used);
        // Dropped before the outcome is looked at, so the next call starts at the first byte not
        // yet consumed.
        held.erase(0, used);
        if (!next) {
            out.error = next.error();
            return out;
        }
        if (*next) {
            out.messages.push_back(std::move(**next));
            continue;
        }
        if (fed == bytes.size()) return out;
        const std::size_t take = std::min(step, bytes.size() - fed);
        held.append(bytes, fed, take);
        fed += take;
    }
}

WsMessage text(std::string payload) {
    return {WsKind::Text, std::move(payload)};
}
WsMessage binary(std::string payload) {
    return {WsKind::Binary, std::move(payload)};
}

// The case boundaries (125/126 and 65535/65536) are where the length moves from 7 bits to 16 bits
// to 64 bits, giving 2, 4 or 10 header bytes. The first byte is 0x80 (final) or'ed with the
// opcode.
TEST(WsClientFrames, AreFinalMaskedAndCarryTheirLengthInTheShortestForm) {
    struct Case {
        WsKind kind;
        std::size_t size;
        std::uint8_t first;
        std::size_t header;  // bytes before the mask key
    };
    const std::vector<Case> cases = {
        {WsKind::Text, 0, 0x81, 2},      {WsKind::Text, 125, 0x81, 2},
        {WsKind::Binary, 126, 0x82, 4},  {WsKind::Text, 65535, 0x81, 4},
        {WsKind::Text, 65536, 0x81, 10}, {WsKind::Pong, 5, 0x8A, 2},
        {WsKind::Close, 0, 0x88, 2},     {WsKind::Ping, 125, 0x89, 2},
    };
    const WsMask mask = {0x12, 0x34, 0x56, 0x78};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(to_string(c.kind)) + " of " + std::to_string(c.size));
        std::string payload(c.size, '\0');
        for (std::size_t i = 0; i < c.size; ++i) payload[i] = static_cast<char>('a' + i % 26);
        // The prefix shows that append_client_frame adds to what is there instead of replacing it.
        std::string out = "prefix";
        append_client_frame(out, c.kind, payload, mask);
        ASSERT_EQ(out.substr(0, 6), "prefix");
        const std::string frame = out.substr(6);
        ASSERT_EQ(frame.size(), c.header + 4 + c.size);
        EXPECT_EQ(static_cast<std::uint8_t>(frame[0]), c.first);
        EXPECT_EQ(static_cast<std::uint8_t>(frame[1]) & 0x80, 0x80) << "a client always masks";
        // Seven bits hold the length itself, or a marker whose length bytes follow big-endian up
        // to the mask key.
        std::uint64_t length = static_cast<std::uint8_t>(frame[1]) & 0x7F;
        if (c.header > 2) {
            length = 0;
            for (std::size_t i = 2; i < c.header; ++i) {
                length = (length << 8) | static_cast<std::uint8_t>(frame[i]);
            }
        }
        EXPECT_EQ(length, c.size);
        for (std::size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(static_cast<std::uint8_t>(frame[c.header + i]), mask[i]);
        }
        std::string unmasked = frame.substr(c.header + 4);
        // Undoing the mask is XOR with the key byte at i % 4.
        for (std::size_t i = 0; i < unmasked.size(); ++i) {
            unmasked[i] = static_cast<char>(unmasked[i] ^ mask[i % 4]);
        }
        EXPECT_EQ(unmasked, payload);
    }
}

TEST(WsMessageReader, AssemblesMessagesWhateverPiecesTheBytesArriveIn) {
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<WsMessage> messages;
    };
    // 70000 is over 65535, so its header needs the 64-bit length form.
    const std::string big(70000, 'z');
    const std::vector<Case> cases = {
        {"one text", wire(ServerFrame{.payload = "hello"}), {text("hello")}},
        {"an empty binary", wire(ServerFrame{.opcode = 0x2}), {binary("")}},
        {"a 64-bit length", wire(ServerFrame{.opcode = 0x2, .payload = big}), {binary(big)}},
        {"fragments with a ping between them",
         wire({ServerFrame{.opcode = 0x1, .payload = "hel", .fin = false},
               ServerFrame{.opcode = 0x9, .payload = "p"},
               ServerFrame{.opcode = 0x0, .payload = "l", .fin = false},
               ServerFrame{.opcode = 0x0, .payload = "o"}}),
         {{WsKind::Ping, "p"}, text("hello")}},
        // A character split between fragments is whole in the message.
        {"UTF-8 split across fragments",
         wire({ServerFrame{.opcode = 0x1, .payload = "\xC3", .fin = false},
               ServerFrame{.opcode = 0x0, .payload = "\xA9"}}),
         {text("\xC3\xA9")}},
        {"binary bytes are not read as text",
         wire(ServerFrame{.opcode = 0x2, .payload = std::string("\xFF\x00\xC3", 3)}),
         {binary(std::string("\xFF\x00\xC3", 3))}},
        {"control frames",
         wire({ServerFrame{.opcode = 0xA, .payload = "pong"},
               ServerFrame{.opcode = 0x8,
                           .payload = std::string("\x03\xE8"
                                                  "bye",
                                                  5)}}),
         {{WsKind::Pong, "pong"},
          {WsKind::Close, std::string("\x03\xE8"
                                      "bye",
                                      5)}}},
        {"an empty close", wire(ServerFrame{.opcode = 0x8}), {{WsKind::Close, ""}}},
    };
    for (const auto& c : cases) {
        // One byte at a time splits every frame at every point, three at a time lets pieces
        // straddle frame edges, and the whole size delivers everything at once.
        for (std::size_t step : {std::size_t{1}, std::size_t{3}, c.bytes.size()}) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(step) + " bytes at a time");
            const Read read = read_all(c.bytes, step);
            EXPECT_EQ(read.error, "");
            EXPECT_EQ(read.messages, c.messages);
        }
    }
}

TEST(WsMessageReader, ABrokenStreamEndsTheConnectionAndTheReaderStaysFailed) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"reserved bits", wire(ServerFrame{.payload = "x", .reserved = 0x40}),
         "protocol: reserved bits set"},
        {"a masked frame", wire(ServerFrame{.payload = "x", .masked = true}),
         "protocol: a masked frame from the server"},
        {"an unknown opcode", wire(ServerFrame{.opcode = 0x3}), "protocol: unknown opcode 3"},
        {"a fragmented ping", wire(ServerFrame{.opcode = 0x9, .fin = false}),
         "protocol: a fragmented control frame"},
        {"a long ping", wire(ServerFrame{.opcode = 0x9, .payload = std::string(126, 'p')}),
         "protocol: a control frame of 126 bytes"},
        {"a continuation of nothing", wire(ServerFrame{.opcode = 0x0, .payload = "x"}),
         "protocol: a continuation with no message"},
        {"a message inside a message",
         wire({ServerFrame{.opcode = 0x1, .payload = "a", .fin = false},
               ServerFrame{.opcode = 0x2, .payload = "b"}}),
         "protocol: a new message inside a fragmented one"},
        {"a one-byte close", wire(ServerFrame{.opcode = 0x8, .payload = "x"}),
         "protocol: a close frame with a 1-byte body"},
        {"text that is not UTF-8", wire(ServerFrame{.payload = "\xC3\x28"}),
         "protocol: a text message that is not UTF-8"},
        {"a lone surrogate", wire(ServerFrame{.payload = "\xED\xA0\x80"}),
         "protocol: a text message that is not UTF-8"},
        {"a length with its top bit", wire(ServerFrame{.opcode = 0x2, .announced = 1ull << 63}),
         "protocol: a frame length with its top bit set"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case's bytes go in at once. No message comes out because each case fails on a
        // frame, or stops inside an unfinished fragmented message, before any message is whole.
        const Read read = read_all(c.bytes, c.bytes.size());
        EXPECT_EQ(read.error, c.error);
        EXPECT_TRUE(read.messages.empty());
    }

    // Failed for good: even a well-formed frame after the error is refused with the same text.
    WsMessageReader reader;
    std::size_t used = 0;
    // Opcode 3 is refused, which puts this reader into its failed state.
    ASSERT_FALSE(reader.next(wire(ServerFrame{.opcode = 0x3}), used));
    // A valid frame offered afterwards gets the first error back unchanged.
    auto again = reader.next(wire(ServerFrame{.payload = "fine"}), used);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "protocol: unknown opcode 3");
}

TEST(WsMessageReader, AMessageOverTheLimitIsRefusedOnItsHeaderAlone) {
    // Only the header of a 1 MiB frame has arrived: the reader must not wait for the rest.
    const std::string header = wire(ServerFrame{.opcode = 0x2, .announced = 1 << 20});
    // With a limit of 1000, the header's announced 1 MiB is refused before any payload arrives.
    WsMessageReader reader(1000);
    std::size_t used = 0;
    auto refused = reader.next(header, used);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "message too big: more than 1000 bytes");

    // Fragments count together: 600 + 600 passes the limit on the second header.
    const std::string fragments =
        wire({ServerFrame{.opcode = 0x2, .payload = std::string(600, 'a'), .fin = false},
              ServerFrame{.opcode = 0x0, .payload = std::string(600, 'b')}});
    // The first fragment alone (600) is within the limit; the second brings the total to 1200, so
    // the error comes on the second header.
    const Read read = read_all(fragments, fragments.size(), 1000);
    EXPECT_EQ(read.error, "message too big: more than 1000 bytes");
    // Exactly the limit passes.
    const Read exact =
        read_all(wire(ServerFrame{.opcode = 0x2, .payload = std::string(1000, 'c')}), 7, 1000);
    EXPECT_EQ(exact.error, "");
    ASSERT_EQ(exact.messages.size(), 1u);
}

TEST(WsMessageReader, TakesEveryWholeFrameAndLeavesAPartialOneInPlace) {
    const std::string first = wire(ServerFrame{.payload = "one"});
    const std::string second = wire(ServerFrame{.payload = "two"});
    // The whole first frame plus the second's two header bytes and its first payload byte.
    const std::string bytes = first + second.substr(0, 3);
    WsMessageReader reader;
    std::size_t used = 0;
    auto message = reader.next(bytes, used);
    ASSERT_TRUE(message && *message);
    EXPECT_EQ((*message)->payload, "one");
    EXPECT_EQ(used, first.size());
    // The three leftover bytes do not make a frame, so the reader takes none of them and reports
    // nothing yet.
    auto none = reader.next(std::string_view(bytes).substr(used), used);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    EXPECT_EQ(used, 0u) << "a frame that is not whole stays where it is";
}

}  // namespace
}  // namespace tavro::net
