/*
 * Reduces each path to a key built from its components and keeps the keys in a set behind a
 * Guarded lock. remember inserts the key, find computes the key and looks it up, and contains
 * reports whether find found one. A poisoned lock makes remember answer LockPoisoned and makes
 * find answer nullopt.
 */
#include "shell/downloads/saved_files.h"

#include <algorithm>

namespace tavro::shell {

std::string saved_file_key(std::string_view path) {
    std::string key;
    const bool absolute = path.starts_with('/');
    if (absolute) key.push_back('/');
    bool first = true;
    std::size_t pos = 0;
    // The bound is <= so that a last component after the final '/' is read: "a//b/" yields "a",
    // "", "b", "" and the key "a/b".
    while (pos <= path.size()) {
        const std::size_t end = std::min(path.find('/', pos), path.size());
        const std::string_view component = path.substr(pos, end - pos);
        pos = end + 1;
        if (component.empty()) continue;
        // "." only counts as the very first component of a relative path ("./a" is not "a").
        if (component == "." && (absolute || !first)) continue;
        if (!first) key.push_back('/');
        key.append(component);
        first = false;
    }
    return key;
}

SavedFiles::Outcome SavedFiles::remember(std::string_view path) {
    auto keys = keys_.lock();
    if (!keys) return Outcome::LockPoisoned;
    (*keys)->insert(saved_file_key(path));
    return Outcome::Done;
}

bool SavedFiles::contains(std::string_view path) {
    return find(path).has_value();
}

std::optional<std::string> SavedFiles::find(std::string_view path) {
    // The key is built before the lock is taken, so the lock is held for the lookup alone.
    std::string key = saved_file_key(path);
    auto keys = keys_.lock();
    if (!keys || !(*keys)->contains(key)) return std::nullopt;
    return key;
}

void SavedFiles::poison_for_test() {
    if (auto keys = keys_.lock()) keys->poison();
}

}  // namespace tavro::shell
