// `SavedFiles`: the managed state that holds the paths of the files the shell saved in this process
// (webview downloads and save_file), so that reveal_file shows the user only those.
//
// Paths compare the Linux way, by their components: '/' separates them, repeated and trailing
// separators do not count, and a "." component counts only at the start of a relative path. Letter
// case, ".." and links are not normalised, so "/home/u/Downloads//a.pdf" and
// "/home/u/Downloads/a.pdf" are one entry while "/home/u/downloads/a.pdf" is another. The set has
// no order, no limit and no eviction, and is never written to disk: a new process starts empty.
//
// Ownership: registered once by the setup step (empty) and owned by the App for the life of the
// process. Threads: any thread; the mutex is held for one insert or one lookup and no other lock is
// taken while it is held. Errors: a poisoned lock (a holder failed inside) is reported by each
// method; nothing is stored or found any more.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "runtime/guarded.h"

namespace tavro::shell {

// `path` reduced to what its comparison sees: the leading '/' of an absolute path, then the
// components joined by single '/'.
[[nodiscard]] std::string saved_file_key(std::string_view path);

class SavedFiles {
public:
    enum class Outcome { Done, LockPoisoned };

    // Remembers a copy of `path`; a path already there (by the comparison above) is kept once.
    Outcome remember(std::string_view path);

    // True when `path` equals a remembered one; false when it does not or the lock is poisoned.
    [[nodiscard]] bool contains(std::string_view path);

    // The remembered path that `path` equals, as remembered (`saved_file_key` of it); nullopt when
    // there is none or the lock is poisoned.
    [[nodiscard]] std::optional<std::string> find(std::string_view path);

    // Marks the lock poisoned, as a holder that failed inside would (tests).
    void poison_for_test();

private:
    Guarded<std::unordered_set<std::string>> keys_;
};

}  // namespace tavro::shell
