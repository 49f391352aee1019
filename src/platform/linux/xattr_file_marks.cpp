#include "platform/linux/xattr_file_marks.h"

#include <sys/xattr.h>

#include <cerrno>
#include <string>

#include "base/blocking.h"
#include "base/files.h"

namespace tavro::platform_linux {

Status XattrFileMarks::mark_downloaded(const std::filesystem::path& file,
                                       std::string_view source_url) {
    const ScopedBlockingCall blocking("mark a file");
    // No XATTR_CREATE/REPLACE flag: a file downloaded again from elsewhere takes the new origin.
    if (::setxattr(file.c_str(), kOriginUrlAttribute, source_url.data(), source_url.size(), 0) !=
        0) {
        const int error = errno;
        return fail(files::os_failure(std::string("set ") + kOriginUrlAttribute, error));
    }
    return {};
}

}  // namespace tavro::platform_linux
