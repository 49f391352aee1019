// The commands of the device-key vault: the named-value store (dk_store_get, dk_store_put,
// dk_store_delete), the wrapping key (dk_ensure, dk_wrap, dk_unwrap, dk_reset_wrapping_key,
// dk_destroy) and the passkey PRF (dk_passkey_prf, dk_passkey_prf_supported).
//
// Each runs as a task of its own on the async runtime; its arguments are checked there, in the
// order each command states, before anything else happens, and all its file, key and cipher work
// is one blocking job (vault_job.h). Every failure of a command's own answers the page with a
// `DeviceKeyError` record; only the road's refusal of a missing or mistyped argument is a message.
// On this platform the wrapping-key commands meet `OsWrappingKey`, which holds no key, and the PRF
// is not available: dk_passkey_prf checks its request fully and then answers "PrfUnsupported".
//
// The commands keep no state and take no lock; calls may overlap freely. The application handle is
// used only to find the store's folder (the `DeviceKeyVault` state the assembly registers).
#pragma once

#include <string>

#include "commands/product_router.h"
#include "identity/device_keys/device_key_error.h"
#include "identity/device_keys/wrapping_key.h"
#include "runtime/awaitable.h"

namespace tavro::identity {

// The wrapping-key commands over any provider (the commands pass os_wrapping_key_source()); each
// makes one provider from `source` inside its blocking job.

// Asks for the key with CreateIfMissing; a key held answers nothing, none "KeyUnavailable" "no
// wrapping key", an error itself.
[[nodiscard]] Awaitable<DeviceKeyStatus> ensure_wrapping_key(WrappingKeySource source);

// Checks "data" (cap 5,592,408) and then "aad" (cap 5,464), each its cap before its decoding, and
// only then seals; answers the sealed value as unpadded base64url text. The decoded plaintext is
// wiped whatever the outcome.
[[nodiscard]] Awaitable<DeviceKeyResult<std::string>> wrap_value(WrappingKeySource source,
                                                                 std::string data, std::string aad);

// The same checks with the "data" cap 5,592,492, then opens; answers the plaintext as unpadded
// base64url text (the decoded plaintext is wiped once encoded).
[[nodiscard]] Awaitable<DeviceKeyResult<std::string>> unwrap_value(WrappingKeySource source,
                                                                   std::string data,
                                                                   std::string aad);

// Has the provider forget its key (dk_reset_wrapping_key and dk_destroy alike).
[[nodiscard]] Awaitable<DeviceKeyStatus> delete_wrapping_key(WrappingKeySource source);

void register_device_key_commands(commands::ProductRouter& router);

}  // namespace tavro::identity
