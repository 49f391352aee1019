// A program that takes the nghttp2 stand-ins from an archive, linked with every archive's symbols
// made local (tests/build/CMakeLists.txt): the check of the programs' exports must refuse it.
#include <nghttp2/nghttp2.h>

int main() {
    // Drawn from the archive by this use; a callback of none forwards nothing.
    nghttp2_session_callbacks_set_on_frame_recv_callback(nullptr, nullptr);
    nghttp2_session_callbacks_set_on_stream_close_callback(nullptr, nullptr);
    return 0;
}
