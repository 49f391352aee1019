// Fuzzes the reader of the stored session (the plaintext of "session.json"). Whatever the bytes,
// reading answers a record or nothing; a record it answers is written back as text that reads as
// the same record, so restore and a later persist agree on every file the reader accepts.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "identity/session_store/stored_session.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavro::identity;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto read = parse_stored_session(text);
    if (!read) return 0;
    const auto again = parse_stored_session(stored_session_text(*read));
    if (!again || again->cookie != read->cookie || again->jwt != read->jwt ||
        again->api_url != read->api_url || again->logout_pending != read->logout_pending) {
        __builtin_trap();
    }
    return 0;
}
