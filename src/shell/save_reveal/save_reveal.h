// save_file and reveal_file: the front end hands the shell a file's bytes and a suggested name, the
// user picks the place in the system's Save dialog (which opens in Downloads), and the shell writes
// the file, marks it as come from the web, remembers it and answers its path; later the front end
// may ask to show that file in the file manager, and only files the shell saved in this process
// (here or as webview downloads) are shown.
//
// The write never destroys what was there: the bytes go to a temporary sibling of the chosen path,
// are flushed, and the temporary is renamed over the target, so a failed write leaves an existing
// file as it was. A new file gets the usual mode of the user's files (0666 less the umask); a
// replaced file keeps its mode.
//
// Threads: save_file is an asynchronous command (its task waits in place for the dialog; the
// Downloads folder's making and the write run on the blocking pool); reveal_file is synchronous on
// the main thread and holds the SavedFiles lock only for the lookup, and the file manager is asked
// asynchronously (the main thread never waits for it). Errors: message strings, listed in the functions below.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "commands/product_router.h"
#include "runtime/app.h"
#include "runtime/awaitable.h"
#include "runtime/command_args.h"
#include "runtime/command_call.h"

namespace tavro::shell {

inline constexpr std::string_view kExpectedBytesText =
    "expected the file bytes as the request body";
inline constexpr std::string_view kNotSavedByTavroText = "not a file Tavro saved";
inline constexpr std::string_view kCouldNotSaveContext = "could not save the file";

// Writes `bytes` to `path` through a temporary sibling renamed over it (see above). Errors carry
// the operating system's text ("write /x/a.pdf: No space left on device").
[[nodiscard]] Status write_file_replacing(const std::filesystem::path& path,
                                          std::string_view bytes);

// `write_file_replacing` for a body that comes in pieces (runtime/raw_body.h): each piece is
// written as it comes, and the temporary is renamed over the target once the body is whole. A body
// that stops coming, or a write that fails, leaves the target as it was and answers why; a failed
// write stops the body.
[[nodiscard]] Awaitable<Status> write_body_replacing(std::filesystem::path path,
                                                     std::shared_ptr<platform::RawBody> body);

// Command save_file, in this order:
// 1. a call without a raw body fails with "expected the file bytes as the request body";
// 2. the dialog's name: suggested_save_name of the "x-tavro-file-name" header (first value, name
//    compared without ASCII case);
// 3. the dialog starts in the Downloads folder when it resolves, made first when it is missing
//    (downloads_folder; no title, filter or owner);
// 4. the task waits for the dialog;
// 5. a place that is not a file path: the dialog's own error text;
// 6. cancelled: null, and nothing is written, marked or remembered (the rest of the body is
//    refused: the page stops sending it);
// 7. write_body_replacing on the blocking pool, as the body comes; a failure answers "could not
//    save the file: {cause}" and nothing is marked or remembered;
// 8. the mark (mark_internet_zone; a failure only prints its line);
// 9. remember the path (a poisoned SavedFiles lock skips it);
// 10. answer the path as text (ill-formed bytes as U+FFFD).
Awaitable<CommandReply> save_file(AppHandle app, RawRequest request);

// Command reveal_file, in this order:
// 1. a path SavedFiles does not hold (or a poisoned lock) fails with "not a file Tavro saved";
// 2. the opener shows the remembered path (never the page's own text for it) in the file manager:
//    asked on the main thread, which it never holds (it looks at the file, and finds and starts
//    the folder's program, on GIO's pool): null, or the opener's error text (a file deleted since
//    among them).
[[nodiscard]] DeferredReply reveal_file(AppHandle app, std::string path);

// Binds save_file and reveal_file in the product router.
void register_save_reveal_commands(commands::ProductRouter& router);

}  // namespace tavro::shell
