#include "net/curl_library.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <atomic>
#include <cstdarg>

#include "base/startup_trace.h"

namespace tavro::net::detail {
namespace {

constexpr const char* kLibraryName = "libcurl.so.4";

// libcurl's entry points that the HTTP client calls, as the loaded library has them.
struct CurlFunctions {
    decltype(&::curl_global_init) global_init = nullptr;
    decltype(&::curl_version_info) version_info = nullptr;
    decltype(&::curl_easy_strerror) easy_strerror = nullptr;
    decltype(&::curl_easy_init) easy_init = nullptr;
    decltype(&::curl_easy_setopt) easy_setopt = nullptr;
    decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&::curl_easy_header) easy_header = nullptr;
    decltype(&::curl_easy_pause) easy_pause = nullptr;
    decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&::curl_slist_append) slist_append = nullptr;
    decltype(&::curl_slist_free_all) slist_free_all = nullptr;
    decltype(&::curl_share_init) share_init = nullptr;
    decltype(&::curl_share_setopt) share_setopt = nullptr;
    decltype(&::curl_share_cleanup) share_cleanup = nullptr;
    decltype(&::curl_multi_init) multi_init = nullptr;
    decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
    decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
    decltype(&::curl_multi_perform) multi_perform = nullptr;
    decltype(&::curl_multi_poll) multi_poll = nullptr;
    decltype(&::curl_multi_wakeup) multi_wakeup = nullptr;
    decltype(&::curl_multi_info_read) multi_info_read = nullptr;
    decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
};

struct Loaded {
    CurlFunctions functions;
    std::optional<std::string> error;
};

// Published once libcurl is loaded whole; read by the nghttp2 stand-ins (stream_watch.h), which
// must never be the ones to load it.
std::atomic<void*> g_handle{nullptr};
std::atomic<const void*> g_base{nullptr};

template <typename Function>
void resolve(void* library, const char* name, Function& out, std::optional<std::string>& error) {
    out = reinterpret_cast<Function>(::dlsym(library, name));
    if (out == nullptr && !error) error = std::string(kLibraryName) + " has no " + name;
}

Loaded load() {
    const startup_trace::Step step("net: libcurl loaded");
    Loaded loaded;
    // Local: its symbols never stand in for ours, nor ours for its own.
    void* library = ::dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* why = ::dlerror();
        loaded.error =
            std::string("cannot load ") + kLibraryName + (why ? std::string(": ") + why : "");
        return loaded;
    }
    CurlFunctions& f = loaded.functions;
    std::optional<std::string>& error = loaded.error;
    resolve(library, "curl_global_init", f.global_init, error);
    resolve(library, "curl_version_info", f.version_info, error);
    resolve(library, "curl_easy_strerror", f.easy_strerror, error);
    resolve(library, "curl_easy_init", f.easy_init, error);
    resolve(library, "curl_easy_setopt", f.easy_setopt, error);
    resolve(library, "curl_easy_getinfo", f.easy_getinfo, error);
    resolve(library, "curl_easy_header", f.easy_header, error);
    resolve(library, "curl_easy_pause", f.easy_pause, error);
    resolve(library, "curl_easy_cleanup", f.easy_cleanup, error);
    resolve(library, "curl_slist_append", f.slist_append, error);
    resolve(library, "curl_slist_free_all", f.slist_free_all, error);
    resolve(library, "curl_share_init", f.share_init, error);
    resolve(library, "curl_share_setopt", f.share_setopt, error);
    resolve(library, "curl_share_cleanup", f.share_cleanup, error);
    resolve(library, "curl_multi_init", f.multi_init, error);
    resolve(library, "curl_multi_add_handle", f.multi_add_handle, error);
    resolve(library, "curl_multi_remove_handle", f.multi_remove_handle, error);
    resolve(library, "curl_multi_perform", f.multi_perform, error);
    resolve(library, "curl_multi_poll", f.multi_poll, error);
    resolve(library, "curl_multi_wakeup", f.multi_wakeup, error);
    resolve(library, "curl_multi_info_read", f.multi_info_read, error);
    resolve(library, "curl_multi_cleanup", f.multi_cleanup, error);
    // A library without every entry point is not used at all.
    if (error) {
        loaded.functions = {};
        return loaded;
    }
    Dl_info where{};
    if (::dladdr(reinterpret_cast<const void*>(f.easy_init), &where) != 0) {
        g_base.store(where.dli_fbase);
    }
    g_handle.store(library);
    return loaded;
}

const Loaded& loaded() {
    static const Loaded once = load();
    return once;
}

const CurlFunctions& curl() {
    return loaded().functions;
}

}  // namespace

std::optional<std::string> curl_load_error() {
    return loaded().error;
}

void* loaded_libcurl_handle() {
    return g_handle.load();
}

const void* loaded_libcurl_base() {
    return g_base.load();
}

}  // namespace tavro::net::detail

using tavro::net::detail::curl;

// The functions that need no handle answer for a library that could not be loaded; the others are
// reached only through a handle that one of them made. All of them are hidden (curl_library.h).
#pragma GCC visibility push(hidden)

CURLcode curl_global_init(long flags) {
    return curl().global_init ? curl().global_init(flags) : CURLE_FAILED_INIT;
}

curl_version_info_data* curl_version_info(CURLversion age) {
    return curl().version_info ? curl().version_info(age) : nullptr;
}

const char* curl_easy_strerror(CURLcode code) {
    return curl().easy_strerror ? curl().easy_strerror(code) : "libcurl could not be loaded";
}

CURL* curl_easy_init() {
    return curl().easy_init ? curl().easy_init() : nullptr;
}

// The three variadic functions start their argument list after an enumeration, as libcurl's own
// declarations have them; the calling convention passes it as the int it is, and va_start needs
// only its place (clang's -Wvarargs would have a type that is not promoted there).
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
#endif

// An option's type is in its number (libcurl's own CURLOPTTYPE_* bands), and so is the one
// argument that follows it.
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
    va_list args;
    va_start(args, option);
    CURLcode code;
    if (option < CURLOPTTYPE_OBJECTPOINT) {
        code = curl().easy_setopt(handle, option, va_arg(args, long));
    } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
        code = curl().easy_setopt(handle, option, va_arg(args, void*));
    } else if (option < CURLOPTTYPE_OFF_T) {
        code = curl().easy_setopt(handle, option, va_arg(args, void (*)()));
    } else if (option < CURLOPTTYPE_BLOB) {
        code = curl().easy_setopt(handle, option, va_arg(args, curl_off_t));
    } else {
        code = curl().easy_setopt(handle, option, va_arg(args, void*));
    }
    va_end(args);
    return code;
}

// Every information item is written through the one pointer that follows it.
CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
    va_list args;
    va_start(args, info);
    const CURLcode code = curl().easy_getinfo(handle, info, va_arg(args, void*));
    va_end(args);
    return code;
}

CURLHcode curl_easy_header(CURL* handle, const char* name, std::size_t index, unsigned int origin,
                           int request, curl_header** header) {
    return curl().easy_header(handle, name, index, origin, request, header);
}

CURLcode curl_easy_pause(CURL* handle, int bitmask) {
    return curl().easy_pause(handle, bitmask);
}

void curl_easy_cleanup(CURL* handle) {
    if (curl().easy_cleanup) curl().easy_cleanup(handle);
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
    return curl().slist_append ? curl().slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
    if (curl().slist_free_all) curl().slist_free_all(list);
}

CURLSH* curl_share_init() {
    return curl().share_init ? curl().share_init() : nullptr;
}

// What to share, and whether to stop sharing it, are ints; the other options are pointers.
CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...) {
    va_list args;
    va_start(args, option);
    CURLSHcode code;
    if (option == CURLSHOPT_SHARE || option == CURLSHOPT_UNSHARE) {
        code = curl().share_setopt(share, option, va_arg(args, int));
    } else {
        code = curl().share_setopt(share, option, va_arg(args, void*));
    }
    va_end(args);
    return code;
}

#if defined(__clang__)
#pragma clang diagnostic pop
#endif

CURLSHcode curl_share_cleanup(CURLSH* share) {
    return curl().share_cleanup(share);
}

CURLM* curl_multi_init() {
    return curl().multi_init ? curl().multi_init() : nullptr;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* handle) {
    return curl().multi_add_handle(multi, handle);
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* handle) {
    return curl().multi_remove_handle(multi, handle);
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
    return curl().multi_perform(multi, running);
}

CURLMcode curl_multi_poll(CURLM* multi, curl_waitfd extra[], unsigned int extra_count,
                          int timeout_ms, int* ready) {
    return curl().multi_poll(multi, extra, extra_count, timeout_ms, ready);
}

CURLMcode curl_multi_wakeup(CURLM* multi) {
    return curl().multi_wakeup(multi);
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* left) {
    return curl().multi_info_read(multi, left);
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
    return curl().multi_cleanup(multi);
}

#pragma GCC visibility pop
