#include "config/glob_pattern.h"

namespace tavro::config {

Result<GlobPattern> GlobPattern::compile(std::string_view pattern) {
    if (pattern.empty()) return fail("empty label pattern");
    GlobPattern glob;
    glob.text_ = std::string(pattern);
    glob.starts_with_star_ = pattern.front() == '*';
    glob.ends_with_star_ = pattern.back() == '*';
    std::size_t start = 0;
    while (start <= pattern.size()) {
        const std::size_t star = pattern.find('*', start);
        const std::size_t end = star == std::string_view::npos ? pattern.size() : star;
        if (end > start) glob.runs_.emplace_back(pattern.substr(start, end - start));
        if (star == std::string_view::npos) break;
        start = star + 1;
    }
    return glob;
}

bool GlobPattern::matches(std::string_view label) const {
    // A pattern without a star is an exact name.
    if (!starts_with_star_ && !ends_with_star_ && runs_.size() == 1) return label == runs_.front();

    std::size_t first_floating = 0;
    std::size_t floating_end = runs_.size();
    // Anchor the first run at the start and the last run at the end.
    if (!starts_with_star_) {
        if (!label.starts_with(runs_.front())) return false;
        label.remove_prefix(runs_.front().size());
        first_floating = 1;
    }
    if (!ends_with_star_ && floating_end > first_floating) {
        if (!label.ends_with(runs_.back())) return false;
        label.remove_suffix(runs_.back().size());
        floating_end -= 1;
    }
    // The runs between stars match greedily from the left: the earliest place for each run leaves
    // the most room for the runs after it.
    for (std::size_t i = first_floating; i < floating_end; ++i) {
        const std::size_t at = label.find(runs_[i]);
        if (at == std::string_view::npos) return false;
        label.remove_prefix(at + runs_[i].size());
    }
    return true;
}

}  // namespace tavro::config
