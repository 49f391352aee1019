// Files that must survive a crash, private folders, capped whole-file reads and removal.
//
// Everything here is a blocking POSIX call on the caller's thread: call it from the main thread
// only for small files at start-up, otherwise from the blocking pool. All functions are thread-safe
// and safe to call from several processes at once on the same paths.
//
// Errors come back as "context: cause", the cause being the operating system's text, for example
// "write /data/state.json: No space left on device". `read_file_if_exists` and the removal helpers
// report a missing file as a value, not as an error, so callers can treat "missing" as "absent".
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"

namespace tavro::files {

// Replaces the file at `path` with `bytes` so that a reader (or the next start after a crash or a
// power cut) sees either the old content or the new one, never a mix.
//
// 1. Create a temporary sibling with a fresh unique name in the target's folder, mode 0600: the
//    name is "." + the target's name (its first 180 bytes) + "." + the writer's process id + "." +
//    a counter + "." + 16 lowercase hex digits + ".tmp" (`is_write_atomic_temporary`).
// 2. Write all bytes, 3. fsync it, 4. rename it over the target, 5. fsync the folder.
// On any failure of steps 1-4 the temporary is removed and the target is left as it was. A failed
// step 5 does not fail the write: the new content is in place for every reader by then, and only
// its lasting through a power cut is in doubt, which the line "[files] {path} was replaced, but its
// folder could not be flushed ({cause}): the new content may not outlast a power cut" says.
// Concurrent writers of one target never share a temporary; the last rename wins. The parent folder
// must exist. The new file has mode 0600 whatever the old one had: every file written this way is
// private to the user. A symbolic link at `path` is replaced by the file, never followed. A writer
// that ends between steps 1 and 4 (a crash, a kill) leaves its temporary behind;
// `remove_write_atomic_temporaries` finds it by its name.
[[nodiscard]] Status write_atomic(const std::filesystem::path& path, std::string_view bytes);

// `write_atomic` through a temporary whose name the caller gives, for stores whose layout names
// their temporaries. `temporary_name` is a plain file name (no "/", not "." or "..", not the
// target's own name) in the target's folder; it is created new, so a name that is already taken
// fails the write with EEXIST's text instead of sharing a file with another writer: the caller
// makes it unique (a random part). Otherwise exactly `write_atomic`, its step 1 creating this named
// temporary: on any failure of steps 1-4 the temporary is removed and the target is left as it was.
[[nodiscard]] Status write_atomic_named(const std::filesystem::path& path,
                                        std::string_view temporary_name, std::string_view bytes);
// `write_atomic` for a document the user saves: the new file gets the old file's permission bits
// when the target is a file (links followed for that look only), else 0666 less the umask, so it
// stays as shareable as the user's other files.
[[nodiscard]] Status write_atomic_user_file(const std::filesystem::path& path,
                                            std::string_view bytes);

// `write_atomic_user_file` for bytes that come in steps (a file a page sends in pieces): `open`
// makes the temporary (step 1, with the mode `write_atomic_user_file` gives), each `append` writes
// the next bytes (step 2), and `commit` does steps 3-5. A file that goes without its commit, or
// whose append or commit failed, takes its temporary with it and leaves the target as it was.
class AtomicUserFile {
public:
    [[nodiscard]] static Result<AtomicUserFile> open(const std::filesystem::path& path);
    AtomicUserFile(AtomicUserFile&& other) noexcept;
    AtomicUserFile& operator=(AtomicUserFile&& other) noexcept;
    AtomicUserFile(const AtomicUserFile&) = delete;
    AtomicUserFile& operator=(const AtomicUserFile&) = delete;
    ~AtomicUserFile();

    [[nodiscard]] Status append(std::span<const std::uint8_t> bytes);
    [[nodiscard]] Status commit() &&;

private:
    struct State;
    explicit AtomicUserFile(std::unique_ptr<State> state);
    // Removes the temporary of a file not committed.
    void abandon();

    std::unique_ptr<State> state_;
};

// A new file at `path` holding `bytes`, or no file: the bytes go to a file of the target's folder
// that has no name yet (O_TMPFILE; mode 0666 less the umask, as the user's own files are), are
// flushed, and only then does the file get its name, by a link that replaces nothing: a file that
// has the name by then fails the write with EEXIST's text, and stays as it was. A writer that ends
// before that (a quit, a kill, a crash) leaves nothing at all. The folder is flushed last (a
// failure there is the "[files]" line `write_atomic` writes).
// A file system without nameless files (vfat, some network ones) is written through the temporary
// sibling `temporary_name` instead (a plain file name in the target's folder, as
// `write_atomic_named` takes it, created new), named the same way once flushed: by a rename that
// replaces nothing, or a hard link where the file system cannot rename so (then the temporary's
// name is removed), or, where it has no hard links either, a rename after a look that the name is
// free (the one case another writer could slip in between). On any failure before the naming the
// temporary is removed; a writer that ends before it leaves the temporary, never a part of the
// file under its name.
[[nodiscard]] Status write_new_user_file(const std::filesystem::path& path,
                                         std::string_view temporary_name, std::string_view bytes);

// A fresh name for a temporary sibling of the target named `target_name`, as step 1 of
// `write_atomic` makes them (`is_write_atomic_temporary` knows it), for a caller that must know
// the name before the write begins.
[[nodiscard]] std::string write_atomic_temporary_name(std::string_view target_name);

// The predictable temporary sibling some stores use: the final name with its last extension
// replaced by "tmp", or ".tmp" appended when it has none; a leading dot does not start an
// extension. "state.json" -> "state.tmp", "current" -> "current.tmp", "1.2.3.zip" -> "1.2.3.tmp",
// ".env" -> ".env.tmp".
[[nodiscard]] std::filesystem::path tmp_sibling(const std::filesystem::path& path);

// `write_atomic` through the fixed name `tmp_sibling(path)` instead of a unique one, for stores
// whose layout names that file. Writers of the same target (threads or processes) take turns on an
// advisory lock of the temporary, so the shared name never tears: step 1 of `write_atomic` opens,
// locks and empties that file, and the lock is held through steps 2-5. Unlike `write_atomic`, a
// failure leaves the temporary where it is; the next successful write of the same target replaces
// it. A target that is its own sibling (its extension is already "tmp") is refused with EINVAL's
// text.
[[nodiscard]] Status write_atomic_via_tmp_sibling(const std::filesystem::path& path,
                                                  std::string_view bytes);

// Whether `file_name` is a name step 1 of `write_atomic` gives a temporary of the target named
// `target_name`: ".{target}.{pid}.{counter}.{16 lowercase hex digits}.tmp", with decimal digits for
// the pid and the counter and the target cut to its first 180 bytes.
[[nodiscard]] bool is_write_atomic_temporary(std::string_view file_name,
                                             std::string_view target_name);

// Removes every regular file directly in `folder` whose name `ours` accepts; never a folder, a
// link or anything deeper. A missing folder has nothing to remove. It goes on past a failure and
// answers the first ("remove {path}: {cause}").
[[nodiscard]] Status remove_files_named(const std::filesystem::path& folder,
                                        const std::function<bool(std::string_view)>& ours);

// The temporaries `write_atomic` left in `folder` for the target named `target_name`, removed:
// what writers that ended before their rename left behind. Call it only when no writer of that
// target can be running (under the writers' own lock, or before any of them starts).
[[nodiscard]] Status remove_write_atomic_temporaries(const std::filesystem::path& folder,
                                                     std::string_view target_name);

// Flushes `folder` itself to the device, so that the names created, renamed or removed in it last
// through a power cut: "open folder {path}: {cause}", "fsync folder {path}: {cause}".
[[nodiscard]] Status sync_folder(const std::filesystem::path& folder);

// `text` (an error text) with every path inside `folder` named relative to it, and `folder` itself
// and each folder above it by its own last name: "write /home/ada/.local/share/app/session.json:
// …" becomes "write session.json: …" for the folder "/home/ada/.local/share/app". For texts that
// reach a page, which has no business with the user's home path.
[[nodiscard]] std::string text_relative_to(std::string_view text,
                                           const std::filesystem::path& folder);

// Whether `create_private_dir` changes the mode of a folder that already exists at `path`.
enum class ExistingMode {
    Keep,     // leave it as it is (the user may have chosen a wider mode on purpose)
    Tighten,  // chmod the final folder to 0700; existing parents are never touched
};

// Creates `path` and any missing parents, each new folder with mode 0700 (set explicitly, so the
// umask cannot widen or narrow it). Folders that already exist keep their mode unless `existing`
// says Tighten, which applies to the final folder only. Success when the folder exists at the end,
// even when another thread or process created it first; an error when something other than a folder
// is there.
[[nodiscard]] Status create_private_dir(const std::filesystem::path& path,
                                        ExistingMode existing = ExistingMode::Keep);

// Creates `path` and any missing parents as the desktop creates the user's own folders (Downloads,
// Documents...): each new folder with mode 0755 less the umask. Folders that already exist keep
// their mode. Success when the folder exists at the end, even when another thread or process
// created it first; an error when something other than a folder is there.
[[nodiscard]] Status create_user_dir(const std::filesystem::path& path);

// Which kinds of file a read accepts.
enum class FileKinds {
    // Anything that reads like a file: regular files, pipes, /proc files, devices.
    Any,
    // Regular files only (links followed). Opening never blocks, so a FIFO planted where a store
    // expects its file cannot hang the reader; anything else is "read {path}: not a regular file".
    RegularOnly,
};

// Reads the whole file. A file larger than `max_bytes` is the error "read {path}: file too large",
// found from its size before reading it (or, for files whose size is unknown in advance, after
// reading at most max_bytes + 1 bytes). A missing file is an error like any other here.
[[nodiscard]] Result<std::string> read_file(const std::filesystem::path& path,
                                            std::size_t max_bytes,
                                            FileKinds kinds = FileKinds::Any);

// The same into bytes, for content that is served or hashed rather than read as text.
[[nodiscard]] Result<std::vector<std::uint8_t>> read_file_bytes(const std::filesystem::path& path,
                                                                std::size_t max_bytes,
                                                                FileKinds kinds = FileKinds::Any);

// `read_file`, except that a missing file (ENOENT, or ENOTDIR for a parent that is a file) is
// std::nullopt rather than an error. Unreadable, too large or a folder are still errors.
[[nodiscard]] Result<std::optional<std::string>> read_file_if_exists(
    const std::filesystem::path& path, std::size_t max_bytes, FileKinds kinds = FileKinds::Any);

// How a removal helper answers a path that is not there.
enum class IfMissing {
    Succeed,  // "already gone" counts as removed
    Fail,     // a missing path is an error
};

// Removes one file or symlink (never a folder). A path that cannot be there counts as missing: no
// such name (ENOENT), or a file where one of its folders should be (ENOTDIR).
[[nodiscard]] Status remove_file(const std::filesystem::path& path, IfMissing if_missing);

// Removes a folder and everything inside it, or a single file; symlinks inside are removed, never
// followed.
[[nodiscard]] Status remove_tree(const std::filesystem::path& path, IfMissing if_missing);

// The operating system's text for an errno value ("No such file or directory"); thread-safe.
[[nodiscard]] std::string os_error_text(int error_number);

// The one wording of a failed system call: "{what}: {the system's text}", as "pipe: Too many open
// files". Every module words its errno failures with these, so the texts read alike everywhere.
[[nodiscard]] std::string os_failure(std::string_view what, int error_number);
// "{action} {path}: {the system's text}", as "write /data/state.json: No space left on device".
[[nodiscard]] std::string os_failure(std::string_view action, const std::filesystem::path& path,
                                     int error_number);

// `write_all` (fd.h) to `fd`, open on the file at `path`, worded as a failure: "write {path}: {the
// system's text}".
[[nodiscard]] Status write_to(int fd, std::span<const std::uint8_t> bytes,
                              const std::filesystem::path& path);

}  // namespace tavro::files
