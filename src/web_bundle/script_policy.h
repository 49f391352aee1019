// The content security policy of an HTML page: the configured policy with hash sources added to its
// "script-src" directives (and, for the embedded pages, style hashes to "style-src"), so that the
// page's own inline scripts run while injected ones do not.
//
// A directive qualifies when, after its leading white space, it begins with the directive name,
// case-sensitively; so "script-src-elem" and "script-src-attr" qualify too, and "default-src" is
// never extended. A policy without such a directive comes out unchanged.
//
// Pure; any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace tavro::web_bundle {

inline constexpr std::string_view kScriptSrc = "script-src";
inline constexpr std::string_view kStyleSrc = "style-src";

// One directive: when it qualifies for `name`, the directive without its trailing white space (its
// leading white space kept), a space and `joined_sources`; otherwise the directive unchanged.
[[nodiscard]] std::string add_sources_to_directive(std::string_view directive,
                                                   std::string_view name,
                                                   std::string_view joined_sources);

// `add_sources_to_directive` for "script-src".
[[nodiscard]] std::string add_script_hashes(std::string_view directive,
                                            std::string_view joined_sources);

// The policy with `sources` added to its directive `name`, unchanged when `sources` is empty:
//   1. the sources joined by single spaces;
//   2. the policy split at every ";" (empty pieces kept);
//   3. each piece through `add_sources_to_directive`;
//   4. the pieces joined by ";" again.
[[nodiscard]] std::string extend_directive(std::string_view policy, std::string_view name,
                                           std::span<const std::string> sources);

[[nodiscard]] inline std::string extend_script_src(std::string_view policy,
                                                   std::span<const std::string> sources) {
    return extend_directive(policy, kScriptSrc, sources);
}

}  // namespace tavro::web_bundle
