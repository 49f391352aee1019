#include "identity/session_store/session_commands.h"

#include <filesystem>
#include <utility>

#include "base/diagnostics.h"
#include "base/files.h"
#include "cloud/app_service.h"
#include "cloud/ws_bridge_state.h"
#include "identity/session_files/sealed_file.h"
#include "identity/session_files/session_key.h"
#include "identity/session_store/stored_session.h"
#include "runtime/async_runtime.h"

namespace tavro::identity {

namespace {

constexpr std::string_view kNoClientText = "Cloud mode not initialized";
constexpr std::uint8_t kLogoutMarker[] = {'1'};

// The session store's state; `session_files` has already failed without it.
std::shared_ptr<SessionStore> session_store(App& app) {
    return app.try_state<SessionStore>();
}

// Steps 4.1 to 4.3 of `clear_session`, on the blocking pool.
Status mark_logout_pending(const SessionFiles& files) {
    // 4.1-4.2. Only a readable session is marked; a missing one is not created.
    if (std::optional<StoredSession> stored = read_stored_session(files.session_json)) {
        stored->logout_pending = true;
        TAVRO_TRY(write_stored_session(files.session_json, *stored));
    }
    // 4.3. The marker.
    return seal_and_write_file(files.logout_pending, kLogoutMarker);
}

// Step 5.1 of `clear_session`, on the blocking pool: each removal on its own, then what persists
// cut short left of these files, then the folder flushed so that the removals last. Only the
// paths are needed, never the key.
void remove_session_files(const std::filesystem::path& folder) {
    for (const std::string_view name : kSessionFileNames) {
        (void)files::remove_file(folder / name,
                                 files::IfMissing::Succeed);  // gone or in use: go on
    }
    // No writer of these files runs: the sign-out holds both of their locks.
    (void)remove_session_file_temporaries(folder, kSessionFileNames);  // as the removals: go on
    if (auto flushed = files::sync_folder(folder); !flushed) {
        diag_line(
            DiagTag::Session,
            with_context("sign-out: the removals may not outlast a power cut", flushed.error()));
    }
}

// An error text as the page receives it: files named by their place in the data folder.
std::string page_text(App& app, std::string text) {
    auto folder = app_data_dir(app);
    return folder ? files::text_relative_to(text, *folder) : text;
}

CommandReply page_reply(App& app, const Status& status) {
    if (status) return CommandReply::null();
    return CommandReply::message(page_text(app, status.error()));
}

}  // namespace

Awaitable<CommandReply> restore_session(AppHandle app, std::shared_ptr<cloud::CloudService> service,
                                        std::shared_ptr<IdentityState> identity) {
    // From the read to the apply, no sign-out can remove the file and replace the clients between.
    auto store = session_store(*app);
    std::optional<AsyncMutexGuard> ordered;
    if (store != nullptr) ordered.emplace(co_await store->lock_session_file());
    // 1-2. The stored session; any failure on the way reads as none.
    std::optional<StoredSession> stored;
    auto pair = co_await session_file_and_key(*app, std::string(kSessionJsonFileName));
    if (pair) {
        auto read = [pair = std::move(*pair)]() { return read_stored_session(pair); };
        stored = co_await run_blocking(std::move(read));
    }
    if (!stored) {
        diag_line(DiagTag::Session,
                  "restore: no session file (or undecryptable) \u2192 showing login");
        co_return CommandReply::value(restore_result_value(RestoreOutcome{}));
    }
    // 3. Cloud mode only when there is no client; a client in force stays.
    std::shared_ptr<const cloud::AppService> client = co_await service->current_client();
    if (client == nullptr) {
        std::optional<std::string> origin;
        if (!stored->api_url.empty()) origin = stored->api_url;
        Status configured = co_await cloud::configure_cloud_mode(*service, cloud::CloudMode::Cloud,
                                                                 std::move(origin));
        if (!configured) co_return CommandReply::message(configured.error());
    }
    // 4. The client these steps work on, whatever replaces it meanwhile.
    client = co_await service->current_client();
    if (client == nullptr) co_return CommandReply::message(kNoClientText);
    // 5. The identity cookies, once per process.
    std::shared_ptr<const IdentityClient> loaded = co_await identity->load_identity_session(app);
    loaded.reset();
    // 6. The outcome is the answer.
    const RestoreOutcome outcome = apply_stored_session(*client, *stored);
    co_return CommandReply::value(restore_result_value(outcome));
}

Awaitable<CommandReply> persist_session(AppHandle app, std::shared_ptr<cloud::CloudService> service,
                                        std::string jwt) {
    // 1. The client in force when the page asks; nothing is touched without one.
    std::shared_ptr<const cloud::AppService> client = co_await service->current_client();
    if (client == nullptr) co_return CommandReply::message(kNoClientText);
    auto store = session_store(*app);
    std::optional<AsyncMutexGuard> ordered;
    if (store != nullptr) ordered.emplace(co_await store->lock_session_file());
    // A sign-out (or a mode switch) replaced that client meanwhile: its session is over, and a file
    // written now would outlive the sign-out that has just removed it.
    if (co_await service->current_client() != client) {
        diag_line(DiagTag::Session,
                  "persist: the cloud client was replaced meanwhile (a sign-out or a mode "
                  "switch); nothing written");
        co_return CommandReply::null();
    }
    // 2. Path and key.
    auto pair = co_await session_file_and_key(*app, std::string(kSessionJsonFileName));
    if (!pair) co_return CommandReply::message(page_text(*app, pair.error()));
    // 3-4. The snapshot, written over whatever was there.
    auto write = [pair = std::move(*pair), session = snapshot_session(*client, std::move(jwt))]() {
        return write_stored_session(pair, session);
    };
    Status written = co_await run_blocking(std::move(write));
    // 5.
    co_return page_reply(*app, written);
}

Awaitable<CommandReply> clear_session(AppHandle app, std::shared_ptr<cloud::CloudService> service,
                                      std::shared_ptr<CacheStore> cache,
                                      std::shared_ptr<IdentityState> identity,
                                      std::optional<bool> pending) {
    // 1. The three files and their keys, before anything changes. A complete sign-out needs only
    //    their paths: a key that cannot be had (a keyring that stays locked) does not keep the
    //    user signed in.
    const bool is_pending = pending.value_or(false);
    std::shared_ptr<SessionFiles> files;
    std::filesystem::path folder;
    if (auto found = co_await session_files(*app)) {
        files = std::make_shared<SessionFiles>(std::move(*found));
        folder = files->session_json.path.parent_path();
    } else if (is_pending) {
        co_return CommandReply::message(page_text(*app, found.error()));  // the mark needs the key
    } else {
        auto paths = session_folder(*app);
        if (!paths) co_return CommandReply::message(page_text(*app, found.error()));
        folder = std::move(*paths);
        diag_line(DiagTag::Session, "sign-out without the session key (" + found.error() +
                                        "); the session files are removed all the same");
    }
    // 2. The WebSocket: retired without a "disconnected" status, its writer given its drain; a
    //    start still connecting gives up.
    service->ws_bridge().stop();
    // 3. The cache.
    auto empty_cache = [cache] { cache->clear(); };
    co_await run_blocking(std::move(empty_cache));

    AsyncMutexGuard session_file = co_await session_store(*app)->lock_session_file();
    // 4. A pending sign-out marks the session and keeps both clients.
    if (is_pending) {
        auto mark = [files] { return mark_logout_pending(*files); };
        Status marked = co_await run_blocking(std::move(mark));
        co_return page_reply(*app, marked);
    }

    // 5. A complete sign-out, ordered against identity saves to its end.
    AsyncMutexGuard identity_files = co_await identity->lock_identity_files();
    // 5.1. The files.
    auto remove = [folder] { remove_session_files(folder); };
    co_await run_blocking(std::move(remove));
    // 5.2. The client in force, if any.
    std::shared_ptr<const cloud::AppService> current = co_await service->current_client();
    if (current != nullptr) {
        // 5.3. A fresh client for the same origin, no lock held.
        auto fresh =
            cloud::build_cloud_http_client(current->api_url.href(), service->transfer_tweak());
        if (!fresh) co_return CommandReply::message(fresh.error());
        // 5.4. Only over the client read in 5.2.
        const bool replaced =
            co_await service->replace_client_if_current(std::move(current), std::move(*fresh));
        (void)replaced;  // another command's client, or none, is that command's result
    }
    // 6. The identity client.
    Status reset = co_await identity->reset_identity_client();
    // 7.
    co_return CommandReply::from(reset);
}

void register_session_commands(commands::ProductRouter& router) {
    router.add<"restore_session">(&restore_session);
    router.add<"persist_session">(&persist_session);
    router.add<"clear_session">(&clear_session);
}

}  // namespace tavro::identity
