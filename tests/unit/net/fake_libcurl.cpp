// A "libcurl.so.4" that is the system's libcurl in all but what it says of itself, for the tests of
// a client that meets an older or a narrower libcurl than it needs. Every call goes through to the
// system's libcurl (TAVRO_SYSTEM_LIBCURL, by its full path); what changes is read from the
// environment at each call:
//   TAVRO_FAKE_LIBCURL=7.79.1         reports version 7.79.1 and refuses the options that came
//                                     later (CURLOPT_PREREQFUNCTION, 7.80.0; CURLOPT_PROTOCOLS_STR
//                                     and CURLOPT_REDIR_PROTOCOLS_STR, 7.85.0), as that libcurl does
//   TAVRO_FAKE_LIBCURL=no-prereq      reports the system's version but refuses
//                                     CURLOPT_PREREQFUNCTION, as a libcurl built without it would
// Unset, it changes nothing. Only the tests load it, by LD_LIBRARY_PATH.
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string_view>

// Every option's argument travels as one 64-bit integer register on these ABIs, whatever its type,
// so one is passed on as it came.
#if !defined(__x86_64__) && !defined(__aarch64__)
#error "the forwarding of variadic arguments assumes x86-64 or AArch64"
#endif

namespace {

void* system_libcurl() {
    static void* library = [] {
        void* opened = ::dlopen(TAVRO_SYSTEM_LIBCURL, RTLD_NOW | RTLD_LOCAL);
        if (opened == nullptr) {
            std::fprintf(stderr, "fake libcurl: %s\n", ::dlerror());
            std::abort();
        }
        return opened;
    }();
    return library;
}

template <typename Function>
Function real(const char* name) {
    auto* found = reinterpret_cast<Function>(::dlsym(system_libcurl(), name));
    if (found == nullptr) {
        std::fprintf(stderr, "fake libcurl: no %s\n", name);
        std::abort();
    }
    return found;
}

std::string_view mode() {
    const char* value = std::getenv("TAVRO_FAKE_LIBCURL");
    return value ? value : "";
}

bool refused(CURLoption option) {
    if (mode() == "7.79.1") {
        return option == CURLOPT_PREREQFUNCTION || option == CURLOPT_PROTOCOLS_STR ||
               option == CURLOPT_REDIR_PROTOCOLS_STR;
    }
    if (mode() == "no-prereq") return option == CURLOPT_PREREQFUNCTION;
    return false;
}

}  // namespace

#define TAVRO_FORWARD(result, name, parameters, arguments)       \
    result name parameters {                                     \
        static const auto call = real<decltype(&::name)>(#name); \
        return call arguments;                                   \
    }

TAVRO_FORWARD(CURLcode, curl_global_init, (long flags), (flags))
TAVRO_FORWARD(const char*, curl_easy_strerror, (CURLcode code), (code))
TAVRO_FORWARD(CURL*, curl_easy_init, (), ())
TAVRO_FORWARD(CURLHcode, curl_easy_header,
              (CURL * handle, const char* name, std::size_t index, unsigned int origin, int request,
               curl_header** header),
              (handle, name, index, origin, request, header))
TAVRO_FORWARD(CURLcode, curl_easy_pause, (CURL * handle, int bitmask), (handle, bitmask))
TAVRO_FORWARD(void, curl_easy_cleanup, (CURL * handle), (handle))
TAVRO_FORWARD(curl_slist*, curl_slist_append, (curl_slist * list, const char* text), (list, text))
TAVRO_FORWARD(void, curl_slist_free_all, (curl_slist * list), (list))
TAVRO_FORWARD(CURLSH*, curl_share_init, (), ())
TAVRO_FORWARD(CURLSHcode, curl_share_cleanup, (CURLSH * share), (share))
TAVRO_FORWARD(CURLM*, curl_multi_init, (), ())
TAVRO_FORWARD(CURLMcode, curl_multi_add_handle, (CURLM * multi, CURL* handle), (multi, handle))
TAVRO_FORWARD(CURLMcode, curl_multi_remove_handle, (CURLM * multi, CURL* handle), (multi, handle))
TAVRO_FORWARD(CURLMcode, curl_multi_perform, (CURLM * multi, int* running), (multi, running))
TAVRO_FORWARD(CURLMcode, curl_multi_poll,
              (CURLM * multi, curl_waitfd extra[], unsigned int count, int timeout, int* ready),
              (multi, extra, count, timeout, ready))
TAVRO_FORWARD(CURLMcode, curl_multi_wakeup, (CURLM * multi), (multi))
TAVRO_FORWARD(CURLMsg*, curl_multi_info_read, (CURLM * multi, int* left), (multi, left))
TAVRO_FORWARD(CURLMcode, curl_multi_cleanup, (CURLM * multi), (multi))

curl_version_info_data* curl_version_info(CURLversion age) {
    static const auto call = real<decltype(&::curl_version_info)>("curl_version_info");
    curl_version_info_data* data = call(age);
    if (data == nullptr || mode() != "7.79.1") return data;
    static curl_version_info_data older;
    older = *data;
    older.version = "7.79.1";
    older.version_num = 0x074f01;
    return &older;
}

CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
    static const auto call = real<decltype(&::curl_easy_setopt)>("curl_easy_setopt");
    if (refused(option)) return CURLE_UNKNOWN_OPTION;
    va_list args;
    va_start(args, option);
    void* argument = va_arg(args, void*);
    va_end(args);
    return call(handle, option, argument);
}

CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
    static const auto call = real<decltype(&::curl_easy_getinfo)>("curl_easy_getinfo");
    va_list args;
    va_start(args, info);
    void* argument = va_arg(args, void*);
    va_end(args);
    return call(handle, info, argument);
}

CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...) {
    static const auto call = real<decltype(&::curl_share_setopt)>("curl_share_setopt");
    va_list args;
    va_start(args, option);
    void* argument = va_arg(args, void*);
    va_end(args);
    return call(share, option, argument);
}
