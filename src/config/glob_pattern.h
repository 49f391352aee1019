// Window and webview label patterns of the capabilities.
//
// A pattern is matched against the whole label, byte for byte and case-sensitively; "*" stands for
// any run of bytes, the empty run included, and is the only wildcard ("doc-*" matches "doc-" and
// "doc-docs-x", not "Doc-x" or "doc"). Patterns are compiled once, when the start-up context is
// built, so a check never parses one.
//
// Immutable after `compile`; `matches` may run on any thread. Compiling fails only for the empty
// pattern, which would match no label and can only be a mistake in a capability file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"

namespace tavro::config {

class GlobPattern {
public:
    [[nodiscard]] static Result<GlobPattern> compile(std::string_view pattern);

    [[nodiscard]] bool matches(std::string_view label) const;
    [[nodiscard]] const std::string& text() const { return text_; }

private:
    GlobPattern() = default;

    std::string text_;
    // The literal runs between the stars, in order; `starts_with_star` and `ends_with_star` say
    // whether the first and last run may float.
    std::vector<std::string> runs_;
    bool starts_with_star_ = false;
    bool ends_with_star_ = false;
};

}  // namespace tavro::config
