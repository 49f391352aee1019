// The error texts of the single instance, shared by its parts: "single instance: {what}" and
// "single instance: {what}: {os text}".
#pragma once

#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/files.h"

namespace tavro::platform_linux {

[[nodiscard]] inline std::string instance_failure(std::string_view what) {
    return with_context("single instance", what);
}

[[nodiscard]] inline std::string instance_os_failure(std::string_view what, int error_number) {
    return with_context("single instance", files::os_failure(what, error_number));
}

}  // namespace tavro::platform_linux
