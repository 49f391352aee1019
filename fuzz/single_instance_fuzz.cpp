// The single-instance message framing: what a second launch sends the running instance over its
// socket, read by the running instance.
//
// Properties: a frame that decodes is the one encoding of its message (encoding the message gives
// the frame back byte for byte), and holds at most kMaxInstanceArguments arguments; any message
// made from the input encodes to a frame that decodes to it again, or is refused only for size.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "platform/linux/single_instance.h"

namespace fuzz = tavro::fuzz;
using namespace tavro::platform_linux;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> frame(data, size);
    if (auto message = decode_instance_message(frame)) {
        TAVRO_FUZZ_EXPECT(message->args.size() <= kMaxInstanceArguments, "the argument cap holds");
        TAVRO_FUZZ_EXPECT(
            encode_instance_message(*message) == std::string(fuzz::as_text(data, size)),
            "a decoded frame is the encoding of its message");
    }

    // The input's NUL-separated pieces as a message: the first the working directory, the rest
    // the arguments.
    InstanceMessage made;
    std::string_view rest = fuzz::as_text(data, size);
    const auto first = fuzz::split_at_nul(rest);
    made.working_directory = std::string(first.head);
    for (rest = first.rest; first.has_rest;) {
        const auto split = fuzz::split_at_nul(rest);
        made.args.emplace_back(split.head);
        if (!split.has_rest) break;
        rest = split.rest;
    }
    const std::string encoded = encode_instance_message(made);
    const std::span<const std::uint8_t> encoded_bytes(
        reinterpret_cast<const std::uint8_t*>(encoded.data()), encoded.size());
    auto decoded = decode_instance_message(encoded_bytes);
    if (encoded.size() <= kMaxInstanceMessageBytes && made.args.size() <= kMaxInstanceArguments) {
        TAVRO_FUZZ_EXPECT(decoded.has_value() && *decoded == made,
                          "an encoded message decodes again",
                          decoded ? std::string() : decoded.error());
    } else {
        TAVRO_FUZZ_EXPECT(!decoded.has_value(), "an oversized message is refused");
    }
    return 0;
}
