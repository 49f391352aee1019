/*
 * Binds the device-key vault's page commands to the store, the wrapping-key provider and the PRF
 * checks, and registers them with the router. Each command checks its arguments on the runtime,
 * then hands all file, key and cipher work to one run_vault_job lambda. That lambda owns moved
 * copies of what it needs. The outcome becomes a CommandReply: a DeviceKeyError record on failure,
 * and null or a value otherwise. Store errors pass through error_for_page with the resolved folder
 * before reaching the page. The wrapping-key helpers call their WrappingKeySource inside the job,
 * so the provider is made there.
 */
#include "identity/device_keys/device_key_commands.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/secret_bytes.h"
#include "identity/device_keys/binary_argument.h"
#include "identity/device_keys/device_key_store.h"
#include "identity/device_keys/prf_request.h"
#include "identity/device_keys/vault_job.h"
#include "runtime/app.h"
#include "runtime/command_call.h"

namespace tavro::identity {

namespace {

// The message of every PrfUnsupported answer; it is copied into each record.
constexpr std::string_view kNoPrf = "no native passkey PRF on this platform";

// Failures reach the page as a serialised record, so the page can branch on the record's name.
CommandReply reply_error(const DeviceKeyError& error) {
    return CommandReply::record(serialize_dk_error(error));
}

// --- The store ---

// 1. The folder, resolved before the name is looked at. 2. The read in one blocking job, which
// also checks the name. 3. null for no entry, else the bytes as unpadded base64url.
Awaitable<CommandReply> dk_store_get(AppHandle app, std::string name) {
    // The folder comes first. With no DeviceKeyVault registered or no data folder, a command with
    // a bad name still answers UnknownError, not InvalidName.
    auto folder = device_keys_dir(*app);
    if (!folder) co_return reply_error(folder.error());
    auto read = [folder = *folder,
                 name = std::move(name)]() -> DeviceKeyResult<std::optional<std::string>> {
        // A failed name check or read leaves the job as its error. A missing entry becomes an
        // empty optional, which the reply below turns into null.
        auto bytes = TAVRO_TRY(store_get_blocking(folder, name));
        if (!bytes) return std::optional<std::string>();
        // An entry of zero bytes encodes to the empty text, so the page tells it apart from a
        // missing entry: "" against null.
        return std::optional<std::string>(base64::encode_url(*bytes));
    };
    auto text = co_await run_vault_job(std::move(read));
    // The message's file paths are made relative to the application data folder before the page
    // sees them.
    if (!text) co_return reply_error(error_for_page(text.error(), *folder));
    co_return *text ? CommandReply::value(CommandJson(**text)) : CommandReply::null();
}

// 1. The name, so a bad name wins over a bad value. 2. The value's text cap and decoding. 3. The
// folder. 4. The write in one blocking job, which checks the name again and the decoded size.
Awaitable<CommandReply> dk_store_put(AppHandle app, std::string name, std::string value) {
    // The name is checked before the value is decoded, so a bad name with an oversized value
    // answers InvalidName. store_put_blocking checks the name again inside the job.
    if (auto valid = validate_store_name(name); !valid) co_return reply_error(valid.error());
    // With the cap of 5,592,408, a text of 5,592,409 bytes is refused before decoding.
    auto bytes = decode_b64url_arg("value", value, kValueTextCap);
    if (!bytes) co_return reply_error(bytes.error());
    // The text is no longer needed; a value of megabytes is not held twice while the job runs.
    std::string().swap(value);
    // Here the folder is resolved only after both arguments pass, unlike in dk_store_get and
    // dk_store_delete.
    auto folder = device_keys_dir(*app);
    if (!folder) co_return reply_error(folder.error());
    // The decoded bytes move into the job, so the coroutine frame holds no second copy while it
    // waits.
    auto write = [folder = *folder, name = std::move(name),
                  bytes = std::move(*bytes)]() -> DeviceKeyStatus {
        return store_put_blocking(folder, name, bytes);
    };
    auto written = co_await run_vault_job(std::move(write));
    if (!written) co_return reply_error(error_for_page(written.error(), *folder));
    co_return CommandReply::null();
}

// 1. The folder. 2. The removal in one blocking job, which checks the name.
Awaitable<CommandReply> dk_store_delete(AppHandle app, std::string name) {
    // As in dk_store_get, the folder is resolved first and the name is checked only inside the
    // job. Deleting a missing entry still answers null.
    auto folder = device_keys_dir(*app);
    if (!folder) co_return reply_error(folder.error());
    auto remove = [folder = *folder, name = std::move(name)]() -> DeviceKeyStatus {
        return store_delete_blocking(folder, name);
    };
    auto removed = co_await run_vault_job(std::move(remove));
    if (!removed) co_return reply_error(error_for_page(removed.error(), *folder));
    co_return CommandReply::null();
}

// --- The wrapping key, on this platform's provider ---

Awaitable<CommandReply> dk_ensure(AppHandle) {
    // CommandReply::from answers the status, or its error record through to_json.
    auto ensured = co_await ensure_wrapping_key(os_wrapping_key_source());
    co_return CommandReply::from(ensured);
}

Awaitable<CommandReply> dk_wrap(AppHandle, std::string data, std::string aad) {
    // wrap_value checks and decodes both texts itself. The sealed text or the error record comes
    // back through CommandReply::from.
    auto sealed = co_await wrap_value(os_wrapping_key_source(), std::move(data), std::move(aad));
    co_return CommandReply::from(sealed);
}

Awaitable<CommandReply> dk_unwrap(AppHandle, std::string data, std::string aad) {
    auto opened = co_await unwrap_value(os_wrapping_key_source(), std::move(data), std::move(aad));
    co_return CommandReply::from(opened);
}

Awaitable<CommandReply> dk_reset_wrapping_key(AppHandle) {
    // dk_destroy runs this same call: both commands only ask the provider to delete its key, and
    // neither touches the store's entries.
    auto deleted = co_await delete_wrapping_key(os_wrapping_key_source());
    co_return CommandReply::from(deleted);
}

Awaitable<CommandReply> dk_destroy(AppHandle) {
    auto deleted = co_await delete_wrapping_key(os_wrapping_key_source());
    co_return CommandReply::from(deleted);
}

// --- The passkey PRF ---

// 1. The request was read by the road. 2. Its checks. 3. Nothing on this platform evaluates it.
Awaitable<CommandReply> dk_passkey_prf(AppHandle, PrfRequest request) {
    // The request is checked in full first, so a malformed request answers with its own error
    // record rather than with PrfUnsupported.
    auto checked = validate_prf_request(request);
    if (!checked) co_return reply_error(checked.error());
    co_return reply_error(
        DeviceKeyError{DeviceKeyErrorName::PrfUnsupported, std::string(kNoPrf), std::nullopt});
}

Awaitable<CommandReply> dk_passkey_prf_supported(AppHandle) {
    // Always false, in line with dk_passkey_prf, which never evaluates a request here.
    co_return CommandReply::value(CommandJson(false));
}

}  // namespace

Awaitable<DeviceKeyStatus> ensure_wrapping_key(WrappingKeySource source) {
    // The source is called inside the job, so the provider is made, and any key is looked up or
    // created, within the blocking job rather than on the runtime.
    auto ensure = [source = std::move(source)]() -> DeviceKeyStatus {
        auto provider = source();
        auto key = TAVRO_TRY(provider->get(KeyCreation::CreateIfMissing));
        // The provider answering no key even with CreateIfMissing becomes KeyUnavailable. A
        // provider error passes through as it is.
        if (!key) return device_key_failure(DeviceKeyErrorName::KeyUnavailable, "no wrapping key");
        return {};
    };
    auto ensured = co_await run_vault_job(std::move(ensure));
    co_return ensured;
}

Awaitable<DeviceKeyResult<std::string>> wrap_value(WrappingKeySource source, std::string data,
                                                   std::string aad) {
    // The plaintext lives only in a buffer that wipes itself, from its decoding on.
    auto decoded = decode_b64url_arg("data", data, kPlaintextTextCap);
    if (!decoded) co_return std::unexpected(std::move(decoded).error());
    SecretBytes plaintext(std::move(*decoded));
    // The aad bytes stay in an ordinary vector; only the plaintext is held in SecretBytes.
    auto aad_bytes = decode_b64url_arg("aad", aad, kAadTextCap);
    if (!aad_bytes) co_return std::unexpected(std::move(aad_bytes).error());

    // The lambda is mutable so that plaintext can be cleared inside it. Clearing right after
    // sealing, before a failure is returned, means the wipe does not wait for the lambda to be
    // destroyed.
    auto seal = [source = std::move(source), plaintext = std::move(plaintext),
                 aad_bytes = std::move(*aad_bytes)]() mutable -> DeviceKeyResult<std::string> {
        auto provider = source();
        auto sealed = wrap_sealed(*provider, plaintext.span(), aad_bytes);
        plaintext.clear();
        if (!sealed) return std::unexpected(std::move(sealed).error());
        // The sealed bytes go back as unpadded base64url. unwrap_value's data cap leaves room for
        // 64 bytes beyond the largest plaintext.
        return base64::encode_url(*sealed);
    };
    auto text = co_await run_vault_job(std::move(seal));
    co_return text;
}

Awaitable<DeviceKeyResult<std::string>> unwrap_value(WrappingKeySource source, std::string data,
                                                     std::string aad) {
    // The sealed cap is 5,592,492, that of 4 MiB plus 64 bytes, rather than the plaintext cap of
    // 5,592,408.
    auto sealed = decode_b64url_arg("data", data, kSealedTextCap);
    if (!sealed) co_return std::unexpected(std::move(sealed).error());
    auto aad_bytes = decode_b64url_arg("aad", aad, kAadTextCap);
    if (!aad_bytes) co_return std::unexpected(std::move(aad_bytes).error());

    auto open = [source = std::move(source), sealed = std::move(*sealed),
                 aad_bytes = std::move(*aad_bytes)]() -> DeviceKeyResult<std::string> {
        auto provider = source();
        // The opened bytes live in SecretBytes only until they are encoded. The returned text is
        // an ordinary string that the caller owns.
        SecretBytes plaintext = TAVRO_TRY(unwrap_sealed(*provider, sealed, aad_bytes));
        return base64::encode_url(plaintext.span());
    };
    auto text = co_await run_vault_job(std::move(open));
    co_return text;
}

Awaitable<DeviceKeyStatus> delete_wrapping_key(WrappingKeySource source) {
    auto forget = [source = std::move(source)]() -> DeviceKeyStatus {
        // The provider made from source serves only this one deletion.
        return source()->delete_key();
    };
    auto deleted = co_await run_vault_job(std::move(forget));
    co_return deleted;
}

// Each template string is the command name the page calls. The router fills each handler's
// parameters after AppHandle from the call's arguments and itself refuses missing or mistyped
// ones.
void register_device_key_commands(commands::ProductRouter& router) {
    router.add<"dk_store_get">(&dk_store_get);
    router.add<"dk_store_put">(&dk_store_put);
    router.add<"dk_store_delete">(&dk_store_delete);
    router.add<"dk_ensure">(&dk_ensure);
    router.add<"dk_wrap">(&dk_wrap);
    router.add<"dk_unwrap">(&dk_unwrap);
    router.add<"dk_reset_wrapping_key">(&dk_reset_wrapping_key);
    router.add<"dk_destroy">(&dk_destroy);
    router.add<"dk_passkey_prf">(&dk_passkey_prf);
    router.add<"dk_passkey_prf_supported">(&dk_passkey_prf_supported);
}

}  // namespace tavro::identity
