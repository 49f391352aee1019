#include "identity/http/identity_session.h"

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "base/files.h"
#include "base/text.h"
#include "identity/session_files/sealed_file.h"
#include "identity/session_files/session_key.h"
#include "runtime/async_runtime.h"

namespace tavro::identity {

namespace {

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Steps 3 to 6 of `load_identity_session`: the stored header into `client`'s jar, when there is
// one to read.
Awaitable<void> restore_stored_cookies(App& app, std::shared_ptr<const IdentityClient> client) {
    // 3. Path and key.
    auto pair = co_await session_file_and_key(app, std::string(kIdentitySessionFileName));
    if (!pair) co_return;
    // 4. Opened on the pool; the job owns the pair, whose key it wipes when done.
    auto open_file = [pair = std::move(*pair)]() { return open_sealed_file(pair); };
    std::optional<SecretBytes> plaintext = co_await run_blocking(std::move(open_file));
    if (!plaintext) co_return;
    const std::string_view text(reinterpret_cast<const char*>(plaintext->data()),
                                plaintext->size());
    // 5. Text only.
    if (!text::is_valid_utf8(text)) co_return;
    // 6. Into the jar.
    restore_identity_cookies(*client, text);
}

// identity_forget's removals, on the blocking pool: each file on its own, any failure passed over.
void remove_identity_files(const std::filesystem::path& folder) {
    for (const std::string_view name : {kIdentitySessionFileName, kLogoutPendingFileName}) {
        (void)files::remove_file(folder / name, files::IfMissing::Succeed);  // already gone is gone
    }
}

// After identity_forget's removals: what saves cut short left of the identity cookies' file (every
// writer of it waits for the identity-file lock, which the caller holds), then the folder flushed
// so that the removals last.
void finish_removals(const std::filesystem::path& folder) {
    const std::string_view cookies[] = {kIdentitySessionFileName};
    (void)remove_session_file_temporaries(folder, cookies);  // as the removals: passed over
    (void)files::sync_folder(folder);  // the files are gone either way; only a power cut may differ
}

}  // namespace

Awaitable<std::shared_ptr<const IdentityClient>> IdentityState::load_identity_session(
    AppHandle app) {
    // 1. Until the one load has ended, callers queue behind it.
    if (!load_done_.load()) {
        AsyncMutexGuard loading = co_await loading_.lock();
        // 2. The first caller claims the load; a reset may have claimed it already.
        std::shared_ptr<const IdentityClient> client = co_await current_client();
        const bool claimed_before = loaded_.exchange(true);
        if (!claimed_before) co_await restore_stored_cookies(*app, std::move(client));
        load_done_.store(true);
    }
    // 7. The client in force now.
    std::shared_ptr<const IdentityClient> current = co_await current_client();
    co_return current;
}

Awaitable<void> IdentityState::save_identity_session(AppHandle app,
                                                     std::shared_ptr<const IdentityClient> client,
                                                     std::optional<std::string> before) {
    // 1. Ordered against sign-outs; a replaced client writes nothing.
    AsyncMutexGuard files = co_await files_.lock();
    std::shared_ptr<const IdentityClient> current = co_await current_client();
    if (client == nullptr || current != client) co_return;
    // 2. Only a change of the header is written.
    std::optional<std::string> now = identity_cookie_header(*client);
    if (now == before) co_return;
    // 3. Path and key.
    auto pair = co_await session_file_and_key(*app, std::string(kIdentitySessionFileName));
    if (!pair) co_return;
    // 4-5. Removed with the last cookie, else sealed; failures are dropped.
    auto write = [pair = std::move(*pair), now = std::move(now)]() {
        if (!now) {
            (void)files::remove_file(pair.path, files::IfMissing::Succeed);  // already gone is fine
        } else {
            (void)seal_and_write_file(pair, bytes_of(*now));  // retried at the next change
        }
    };
    co_await run_blocking(std::move(write));
}

Awaitable<CommandReply> identity_forget(AppHandle app, std::shared_ptr<IdentityState> state) {
    AsyncMutexGuard files = co_await state->lock_identity_files();
    // 1. Both identity files, by their paths alone, and what cut-short saves of the cookies left;
    //    the folder is flushed after the removals.
    if (auto folder = session_folder(*app)) {
        auto remove = [folder = std::move(*folder)] {
            remove_identity_files(folder);
            finish_removals(folder);
        };
        co_await run_blocking(std::move(remove));
    }
    // 2. A new client with an empty jar; the stored cookies are never read again.
    Status reset = co_await state->reset_identity_client();
    // 3. Null or the reset's error.
    co_return CommandReply::from(reset);
}

void register_identity_commands(commands::ProductRouter& router) {
    router.add<"identity_forget">(&identity_forget);
}

}  // namespace tavro::identity
