#include "shell/save_reveal/save_reveal.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <memory>
#include <utility>
#include <variant>

#include "base/files.h"
#include "base/text.h"
#include "runtime/async_runtime.h"
#include "runtime/raw_body_reading.h"
#include "shell/downloads/downloads.h"
#include "shell/downloads/file_names.h"
#include "shell/downloads/saved_files.h"

namespace tavro::shell {

namespace {

// A chosen path that is a symbolic link is written through: the link stays and its file changes,
// as the user who picked the link expects. A dangling link is replaced.
std::filesystem::path write_target(const std::filesystem::path& chosen) {
    struct stat info {};
    if (::lstat(chosen.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return chosen;
    std::unique_ptr<char, decltype(&::free)> resolved(::realpath(chosen.c_str(), nullptr), &::free);
    if (resolved == nullptr) return chosen;
    return std::filesystem::path(resolved.get());
}

}  // namespace

Status write_file_replacing(const std::filesystem::path& path, std::string_view bytes) {
    return files::write_atomic_user_file(write_target(path), bytes);
}

namespace {

// Lets go of a file not committed (its temporary goes with it) on the blocking pool.
Awaitable<void> abandon(std::shared_ptr<files::AtomicUserFile> file) {
    // Each job is a named value before it is awaited: g++ 12 destroys a temporary of a co_await
    // expression twice.
    auto let_go = [file = std::move(file)]() mutable { file.reset(); };
    co_await run_blocking(std::move(let_go));
}

}  // namespace

Awaitable<Status> write_body_replacing(std::filesystem::path path,
                                       std::shared_ptr<platform::RawBody> body) {
    auto open = [path] { return files::AtomicUserFile::open(write_target(path)); };
    auto opened = co_await run_blocking(std::move(open));
    if (!opened) co_return fail(std::move(opened.error()));
    // Shared with each write on the pool, so a task that ends while one runs leaves it a file.
    auto file = std::make_shared<files::AtomicUserFile>(std::move(*opened));
    while (true) {
        platform::RawBody::Piece piece = co_await next_piece(body);
        if (!piece) {
            co_await abandon(std::move(file));
            co_return fail(std::move(piece.error()));
        }
        if (!piece->has_value()) break;
        auto append = [file, bytes = std::move(**piece)] { return file->append(bytes); };
        Status written = co_await run_blocking(std::move(append));
        // A failed append has removed the temporary already; what is left owns nothing.
        if (!written) {
            body->stop();
            co_return written;
        }
    }
    auto commit = [file = std::move(file)] { return std::move(*file).commit(); };
    co_return co_await run_blocking(std::move(commit));
}

Awaitable<CommandReply> save_file(AppHandle app, RawRequest request) {
    // 1. The file's bytes come as the raw body, in pieces.
    auto* raw = std::get_if<std::shared_ptr<platform::RawBody>>(&request.payload);
    if (raw == nullptr) co_return CommandReply::message(kExpectedBytesText);
    std::shared_ptr<platform::RawBody> body = std::move(*raw);
    // 2. The name that seeds the dialog.
    platform::SaveDialogRequest dialog{
        .suggested_name = suggested_save_name(request.headers.find(kFileNameHeader))};
    // 3. The dialog opens in Downloads when that folder is known, else where the system chooses;
    //    a fresh account's missing folder is made first, or the dialog would pass it over.
    auto resolve = [app] { return downloads_folder(*app); };
    if (auto downloads = co_await run_blocking(resolve)) dialog.start_folder = *downloads;
    // 4. Show it; the task waits in place for the user.
    auto show = [&app, &dialog](std::move_only_function<void(platform::SaveDialogAnswer)> done) {
        app->platform().dialogs().show_save_dialog(std::move(dialog), std::move(done));
    };
    platform::SaveDialogAnswer answer = co_await await_callback<platform::SaveDialogAnswer>(show);
    // 5. A place the dialog could not give as a file path.
    if (!answer) {
        body->stop();
        co_return CommandReply::message(answer.error());
    }
    // 6. Cancelled: nothing is written, marked or remembered, and the rest of the body is not
    //    wanted.
    if (!answer->has_value()) {
        body->stop();
        co_return CommandReply::null();
    }
    const std::filesystem::path path = std::move(**answer);
    // 7. The write, on the blocking pool, each piece as it comes; a failure leaves any existing
    //    file as it was.
    Status written = co_await write_body_replacing(path, std::move(body));
    if (!written) {
        co_return CommandReply::message(with_context(kCouldNotSaveContext, written.error()));
    }
    // 8. The mark (a failure only prints its line), 9. remembered for reveal_file.
    mark_internet_zone(*app, path, {});
    remember_saved_file(*app, path.native());
    // 10. The path as text.
    co_return CommandReply::value(nlohmann::ordered_json(text::utf8_lossy(path.native())));
}

DeferredReply reveal_file(AppHandle app, std::string path) {
    // 1. Only a file this process saved; a missing state or a poisoned lock finds nothing.
    auto saved = app->try_state<SavedFiles>();
    std::optional<std::string> remembered = saved ? saved->find(path) : std::nullopt;
    if (!remembered) return DeferredReply::now(CommandReply::message(kNotSavedByTavroText));
    // 2. The file manager, asked without the lock held; the call is answered when it has taken
    //    the request, and nothing waits for it meanwhile.
    return {[app = std::move(app),
             file = std::filesystem::path(std::move(*remembered))](ReplySink reply) mutable {
        auto answer = [reply = std::move(reply)](Status revealed) mutable {
            reply(CommandReply::from(revealed));
        };
        app->platform().opener().reveal_path(file, std::move(answer));
    }};
}

void register_save_reveal_commands(commands::ProductRouter& router) {
    router.add<"save_file">(&save_file);
    router.add<"reveal_file">(&reveal_file);
}

}  // namespace tavro::shell
