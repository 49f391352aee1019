#include "net/stream_watch.h"

#include <dlfcn.h>
#include <nghttp2/nghttp2.h>

#include <atomic>
#include <cstdlib>
#include <string_view>

#include "net/curl_library.h"

namespace tavro::net::detail {
namespace {

thread_local StreamListener* t_listener = nullptr;

// libcurl's own callbacks, as it registered them last (one function each, whatever the session).
std::atomic<nghttp2_on_frame_recv_callback> g_curl_on_frame{nullptr};
std::atomic<nghttp2_on_stream_close_callback> g_curl_on_close{nullptr};

// The watch switched off, as a test asks (stream_watch.h); only test builds read the switch.
bool switched_off() {
#ifdef TAVRO_AUTOMATION
    static const bool off = [] {
        const char* value = std::getenv("TAVRO_STREAM_WATCH");
        return value != nullptr && std::string_view(value) == "off";
    }();
    return off;
#else
    return false;
#endif
}

// The real nghttp2 function `name` as libcurl links it: its own dependency's (a library handle's
// lookup never comes back to the program's stand-ins).
void* libcurl_function(const char* name) {
    void* libcurl = loaded_libcurl_handle();
    return libcurl != nullptr ? ::dlsym(libcurl, name) : nullptr;
}

// `name`'s real function as libcurl links it, looked up until it is found.
template <typename Function>
Function real(std::atomic<Function>& cached, const char* name) {
    Function found = cached.load();
    if (found == nullptr) {
        found = reinterpret_cast<Function>(libcurl_function(name));
        cached.store(found);
    }
    return found;
}

// The code at `address` is the loaded libcurl's.
bool is_libcurl(const void* address) {
    const void* base = loaded_libcurl_base();
    Dl_info where{};
    return base != nullptr && ::dladdr(address, &where) != 0 && where.dli_fbase == base;
}

void tell(nghttp2_session* session, std::int32_t stream, const StreamNews& news) {
    StreamListener* listener = t_listener;
    if (listener == nullptr || stream <= 0) return;
    StreamNews told = news;
    told.session = session;
    told.stream = stream;
    using UserData = void* (*)(nghttp2_session*, std::int32_t);
    static std::atomic<UserData> user_data{nullptr};
    const UserData lookup = real(user_data, "nghttp2_session_get_stream_user_data");
    if (lookup == nullptr) return;
    listener->heard(lookup(session, stream), told);
}

// The server ended its side of the stream (END_STREAM came), as nghttp2 holds it.
bool ended_by_server(nghttp2_session* session, std::int32_t stream) {
    using RemoteClose = int (*)(nghttp2_session*, std::int32_t);
    static std::atomic<RemoteClose> remote_close{nullptr};
    const RemoteClose lookup = real(remote_close, "nghttp2_session_get_stream_remote_close");
    return lookup != nullptr && lookup(session, stream) == 1;
}

int on_frame(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    StreamNews news;
    const std::int32_t stream = frame->hd.stream_id;
    switch (frame->hd.type) {
        case NGHTTP2_DATA:
            news.data_bytes = frame->hd.length - frame->data.padlen;
            news.ended = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
            tell(session, stream, news);
            break;
        case NGHTTP2_HEADERS:
            news.head = true;
            news.ended = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
            tell(session, stream, news);
            break;
        case NGHTTP2_RST_STREAM:
            news.reset_code = frame->rst_stream.error_code;
            tell(session, stream, news);
            // The answer is whole and the server wants no more of the body (RFC 9113 section
            // 8.1): libcurl hears of it as a clean close (its close callback), never as a reset.
            if (frame->rst_stream.error_code == NGHTTP2_NO_ERROR &&
                ended_by_server(session, stream)) {
                return 0;
            }
            break;
        default:
            break;
    }
    const nghttp2_on_frame_recv_callback curl = g_curl_on_frame.load();
    return curl != nullptr ? curl(session, frame, user) : 0;
}

int on_close(nghttp2_session* session, std::int32_t stream, std::uint32_t code, void* user) {
    tell(session, stream, StreamNews{.closed = true, .close_code = code});
    const nghttp2_on_stream_close_callback curl = g_curl_on_close.load();
    return curl != nullptr ? curl(session, stream, code, user) : 0;
}

// The stand-ins' hook: a call of the loaded libcurl's registers the watch's wrapper.
void* libcurl_stand_in(StandIn which, const char* name, const void* caller, void** callback) {
    if (!is_libcurl(caller)) return nullptr;
    void* forward = libcurl_function(name);
    if (forward == nullptr || *callback == nullptr || switched_off()) return forward;
    if (which == StandIn::FrameRecvCallback) {
        g_curl_on_frame.store(reinterpret_cast<nghttp2_on_frame_recv_callback>(*callback));
        *callback = reinterpret_cast<void*>(&on_frame);
    } else {
        g_curl_on_close.store(reinterpret_cast<nghttp2_on_stream_close_callback>(*callback));
        *callback = reinterpret_cast<void*>(&on_close);
    }
    return forward;
}

}  // namespace

void listen_to_streams(StreamListener* listener) {
    t_listener = listener;
    set_stand_in_hook(&libcurl_stand_in);
}

bool reset_stream(void* session, std::int32_t stream) {
    using Submit = int (*)(nghttp2_session*, std::uint8_t, std::int32_t, std::uint32_t);
    static std::atomic<Submit> submit_cached{nullptr};
    const Submit submit = real(submit_cached, "nghttp2_submit_rst_stream");
    if (submit == nullptr) return false;
    auto* h2 = static_cast<nghttp2_session*>(session);
    return submit(h2, NGHTTP2_FLAG_NONE, stream, NGHTTP2_CANCEL) == 0;
}

}  // namespace tavro::net::detail
