// The program's stand-ins for two nghttp2 functions (stream_watch.h).
//
// Compiled into every program that links the HTTP client, as an object of the program's own and
// never a member of an archive: the desktop backend's link takes every symbol it draws from an
// archive local (--exclude-libs), and a local symbol is not exported, whatever the link asks. The
// build exports both by name and checks the program's dynamic symbols for them.
//
// The stand-ins hold nothing of the client: until the client has set its hook (and for every
// caller that is not the loaded libcurl) they forward the call unchanged to the nghttp2 its caller
// links.
#include <dlfcn.h>
#include <nghttp2/nghttp2.h>

#include <atomic>

#include "net/stream_watch.h"

namespace tavro::net::detail {
namespace {

std::atomic<StandInHook> g_hook{nullptr};

// The real nghttp2 function `name` for a caller at `caller`: for a library's code, the one that
// library links; for the program's own code, the one past the program.
void* function_for(const void* caller, const char* name) {
    Dl_info at{};
    Dl_info self{};
    if (::dladdr(caller, &at) != 0 &&
        ::dladdr(reinterpret_cast<const void*>(&function_for), &self) != 0 &&
        at.dli_fbase != self.dli_fbase && at.dli_fname != nullptr) {
        if (void* library = ::dlopen(at.dli_fname, RTLD_NOW | RTLD_NOLOAD)) {
            void* found = ::dlsym(library, name);
            ::dlclose(library);
            if (found != nullptr) return found;
        }
    }
    return ::dlsym(RTLD_NEXT, name);
}

// The real function to call for `caller`, the callback as the hook may have replaced it.
template <typename Callback>
void* route(StandIn which, const char* name, const void* caller, Callback& callback) {
    if (const StandInHook hook = g_hook.load()) {
        void* given = reinterpret_cast<void*>(callback);
        if (void* real = hook(which, name, caller, &given)) {
            callback = reinterpret_cast<Callback>(given);
            return real;
        }
    }
    return function_for(caller, name);
}

}  // namespace

void set_stand_in_hook(StandInHook hook) {
    g_hook.store(hook);
}

}  // namespace tavro::net::detail

// Not inlined, so that the address they return to is their caller's.
extern "C" {

__attribute__((visibility("default"), noinline)) void
nghttp2_session_callbacks_set_on_frame_recv_callback(nghttp2_session_callbacks* callbacks,
                                                     nghttp2_on_frame_recv_callback callback) {
    using Real = void (*)(nghttp2_session_callbacks*, nghttp2_on_frame_recv_callback);
    const auto forward = reinterpret_cast<Real>(
        tavro::net::detail::route(tavro::net::detail::StandIn::FrameRecvCallback,
                                  "nghttp2_session_callbacks_set_on_frame_recv_callback",
                                  __builtin_return_address(0), callback));
    if (forward != nullptr) forward(callbacks, callback);
}

__attribute__((visibility("default"), noinline)) void
nghttp2_session_callbacks_set_on_stream_close_callback(nghttp2_session_callbacks* callbacks,
                                                       nghttp2_on_stream_close_callback callback) {
    using Real = void (*)(nghttp2_session_callbacks*, nghttp2_on_stream_close_callback);
    const auto forward = reinterpret_cast<Real>(
        tavro::net::detail::route(tavro::net::detail::StandIn::StreamCloseCallback,
                                  "nghttp2_session_callbacks_set_on_stream_close_callback",
                                  __builtin_return_address(0), callback));
    if (forward != nullptr) forward(callbacks, callback);
}

}  // extern "C"
