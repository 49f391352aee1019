// Fuzzes what the loopback sign-in listener makes of the bytes a client sends: the input is cut
// into the reads a socket would deliver (the first byte chooses the read size, 1 to 1024), fed to
// the bounded head reader until it wants no more, and the head is then answered as a connection
// answers it, with a return callback that takes every return. Every input must end in one of the
// three answers, within the head's bound, and only a sign-in return may be redirected.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "identity/sign_in/request_head.h"
#include "identity/sign_in_return.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t read_size =
        static_cast<std::size_t>(data[0]) * tavro::identity::kHeadReadSize / 256 + 1;
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    tavro::identity::RequestHead head;
    while (head.wants_more() && !rest.empty()) {
        const std::string_view piece = rest.substr(0, read_size);
        head.append(piece);
        rest.remove_prefix(piece.size());
    }
    if (head.bytes().size() > tavro::identity::kHeadMaxSize) __builtin_trap();

    bool offered = false;
    const tavro::identity::LoopbackReturnCallback take_all = [&](std::string_view flow,
                                                                 std::string_view code) {
        offered = true;
        if (!tavro::identity::is_token43(flow) || !tavro::identity::is_token43(code)) {
            __builtin_trap();  // only well-formed returns reach the flow
        }
        return true;
    };
    const auto answer = tavro::identity::answer_request(head.bytes(), 49152, take_all);
    if (answer == tavro::identity::LoopbackAnswer::Redirect && !offered) __builtin_trap();
    if (tavro::identity::response_bytes(answer).size() > 270) __builtin_trap();
    return 0;
}
