// File marks through the extended attribute "user.xdg.origin.url" (the freedesktop convention for
// the URL a file was downloaded from). Real on every Linux backend, the headless one included.
//
// Thread-safety: stateless, any thread. Errors: "set user.xdg.origin.url: <system error text>",
// e.g. on a file system without user extended attributes; the file itself is left as it is.
#pragma once

#include <filesystem>
#include <string_view>

#include "runtime/platform.h"

namespace tavro::platform_linux {

inline constexpr const char* kOriginUrlAttribute = "user.xdg.origin.url";

class XattrFileMarks final : public platform::FileMarks {
public:
    Status mark_downloaded(const std::filesystem::path& file, std::string_view source_url) override;
};

}  // namespace tavro::platform_linux
