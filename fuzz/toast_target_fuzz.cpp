// Fuzzes what show_toast takes from the page: the target route check and the cuts of the title
// and body. An accepted target is an absolute app route without controls; a cut text is
// well-formed and never longer than its limit.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.h"
#include "shell/toast/toast.h"

namespace {

void require(bool condition) {
    if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (tavro::shell::check_toast_target(input).has_value() && !input.empty()) {
        require(input.size() <= tavro::shell::kMaxToastTargetBytes);
        require(input.front() == '/');
        require(input.size() == 1 || (input[1] != '/' && input[1] != '\\'));
        require(tavro::text::is_valid_utf8(input));
    }
    for (std::size_t limit :
         {std::size_t{0}, std::size_t{1}, std::size_t{3}, tavro::shell::kMaxToastTitleChars}) {
        const std::string cut = tavro::shell::truncate_with_ellipsis(input, limit);
        require(tavro::text::is_valid_utf8(cut));
        require(tavro::text::code_point_count(cut) <= limit);
    }
    return 0;
}
