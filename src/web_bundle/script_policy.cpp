/*
 * Adds sources to the directives of a content security policy. `extend_directive` joins the
 * sources once, splits the policy at every ";" and sends each piece through
 * `add_sources_to_directive`, which appends to a piece only when its trimmed text begins with the
 * directive name.
 */
#include "web_bundle/script_policy.h"

#include "base/text.h"

namespace tavro::web_bundle {

std::string add_sources_to_directive(std::string_view directive, std::string_view name,
                                     std::string_view joined_sources) {
    const std::string_view trimmed = text::trim_white_space(directive);
    // A plain prefix test: "script-src-elem" qualifies. An empty or blank piece comes back
    // unchanged for any non-empty name.
    if (!trimmed.starts_with(name)) return std::string(directive);
    // Leading white space kept, trailing white space dropped.
    const auto kept = static_cast<std::size_t>(trimmed.data() - directive.data()) + trimmed.size();
    std::string out;
    out.reserve(kept + 1 + joined_sources.size());
    out.append(directive.substr(0, kept));
    out += ' ';
    out.append(joined_sources);
    return out;
}

std::string add_script_hashes(std::string_view directive, std::string_view joined_sources) {
    return add_sources_to_directive(directive, kScriptSrc, joined_sources);
}

std::string extend_directive(std::string_view policy, std::string_view name,
                             std::span<const std::string> sources) {
    if (sources.empty()) return std::string(policy);
    // 1. The sources joined by single spaces.
    std::string joined;
    for (const std::string& source : sources) {
        if (!joined.empty()) joined += ' ';
        joined += source;
    }
    // 2. Every piece between ";", the empty ones too; 3. each through the directive step;
    // 4. joined by ";".
    std::string out;
    out.reserve(policy.size() + joined.size() + 1);
    std::size_t start = 0;
    for (;;) {
        const std::size_t semicolon = policy.find(';', start);
        // Without a further ";", semicolon is npos and substr takes the rest. For example, "a;b"
        // gives the pieces "a" and "b", and "a;" gives "a" and "", so a trailing ";" survives.
        const std::string_view piece = policy.substr(start, semicolon - start);
        out += add_sources_to_directive(piece, name, joined);
        if (semicolon == std::string_view::npos) break;
        out += ';';
        start = semicolon + 1;
    }
    return out;
}

}  // namespace tavro::web_bundle
