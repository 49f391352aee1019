#include "net/stream_watch.h"

#include <dlfcn.h>
#include <nghttp2/nghttp2.h>

#include <atomic>

#include "net/curl_library.h"

namespace tavro::net::detail {
namespace {

thread_local StreamListener* t_listener = nullptr;

// libcurl's own callbacks, as it registered them last (one function each, whatever the session).
std::atomic<nghttp2_on_frame_recv_callback> g_curl_on_frame{nullptr};
std::atomic<nghttp2_on_stream_close_callback> g_curl_on_close{nullptr};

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

// The real nghttp2 function `name` for a caller at `caller` that is not libcurl: the one the
// program links, for the program's own code (the lookup past the program); for a library's code,
// the one that library links.
void* function_for(const void* caller, const char* name) {
    Dl_info at{};
    Dl_info self{};
    if (::dladdr(caller, &at) != 0 &&
        ::dladdr(reinterpret_cast<const void*>(&libcurl_function), &self) != 0 &&
        at.dli_fbase != self.dli_fbase && at.dli_fname != nullptr) {
        if (void* library = ::dlopen(at.dli_fname, RTLD_NOW | RTLD_NOLOAD)) {
            void* found = ::dlsym(library, name);
            ::dlclose(library);
            if (found != nullptr) return found;
        }
    }
    return ::dlsym(RTLD_NEXT, name);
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
    using UserData = void* (*)(nghttp2_session*, std::int32_t);
    static std::atomic<UserData> user_data{nullptr};
    const UserData lookup = real(user_data, "nghttp2_session_get_stream_user_data");
    if (lookup == nullptr) return;
    StreamNews told = news;
    told.session = session;
    told.stream = stream;
    listener->heard(lookup(session, stream), told);
}

int on_frame(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    StreamNews news;
    switch (frame->hd.type) {
        case NGHTTP2_DATA:
            news.data_bytes = frame->hd.length - frame->data.padlen;
            news.ended = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
            tell(session, frame->hd.stream_id, news);
            break;
        case NGHTTP2_HEADERS:
            news.ended = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
            if (news.ended) tell(session, frame->hd.stream_id, news);
            break;
        case NGHTTP2_RST_STREAM:
            news.reset_code = frame->rst_stream.error_code;
            tell(session, frame->hd.stream_id, news);
            break;
        default:
            break;
    }
    const nghttp2_on_frame_recv_callback curl = g_curl_on_frame.load();
    return curl != nullptr ? curl(session, frame, user) : 0;
}

int on_close(nghttp2_session* session, std::int32_t stream, std::uint32_t code, void* user) {
    tell(session, stream, StreamNews{.closed = true});
    const nghttp2_on_stream_close_callback curl = g_curl_on_close.load();
    return curl != nullptr ? curl(session, stream, code, user) : 0;
}

}  // namespace

void listen_to_streams(StreamListener* listener) {
    t_listener = listener;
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

using tavro::net::detail::function_for;
using tavro::net::detail::g_curl_on_close;
using tavro::net::detail::g_curl_on_frame;
using tavro::net::detail::is_libcurl;
using tavro::net::detail::libcurl_function;

// The stand-ins (stream_watch.h). Not inlined, so that the address they return to is their
// caller's.
extern "C" {

__attribute__((visibility("default"), noinline)) void
nghttp2_session_callbacks_set_on_frame_recv_callback(nghttp2_session_callbacks* callbacks,
                                                     nghttp2_on_frame_recv_callback callback) {
    using Real = void (*)(nghttp2_session_callbacks*, nghttp2_on_frame_recv_callback);
    constexpr const char* kName = "nghttp2_session_callbacks_set_on_frame_recv_callback";
    const void* caller = __builtin_return_address(0);
    Real forward = nullptr;
    if (is_libcurl(caller)) {
        forward = reinterpret_cast<Real>(libcurl_function(kName));
        if (callback != nullptr && forward != nullptr) {
            g_curl_on_frame.store(callback);
            callback = &tavro::net::detail::on_frame;
        }
    } else {
        forward = reinterpret_cast<Real>(function_for(caller, kName));
    }
    if (forward != nullptr) forward(callbacks, callback);
}

__attribute__((visibility("default"), noinline)) void
nghttp2_session_callbacks_set_on_stream_close_callback(nghttp2_session_callbacks* callbacks,
                                                       nghttp2_on_stream_close_callback callback) {
    using Real = void (*)(nghttp2_session_callbacks*, nghttp2_on_stream_close_callback);
    constexpr const char* kName = "nghttp2_session_callbacks_set_on_stream_close_callback";
    const void* caller = __builtin_return_address(0);
    Real forward = nullptr;
    if (is_libcurl(caller)) {
        forward = reinterpret_cast<Real>(libcurl_function(kName));
        if (callback != nullptr && forward != nullptr) {
            g_curl_on_close.store(callback);
            callback = &tavro::net::detail::on_close;
        }
    } else {
        forward = reinterpret_cast<Real>(function_for(caller, kName));
    }
    if (forward != nullptr) forward(callbacks, callback);
}

}  // extern "C"
