#include "identity/sign_in/sign_in_prepare.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/crypto.h"
#include "identity/sign_in/browser_return.h"
#include "identity/sign_in/loopback_server.h"

namespace tavro::identity {

namespace {

constexpr std::string_view kLoopbackContext = "loopback";
constexpr std::string_view kKeysContext = "sign-in keys";

// True only for the exact value "1": "0", "true", " 1", "1 " and an empty value all choose the
// loopback listener, as does no variable at all.
bool custom_scheme_chosen() {
    const char* value = std::getenv(std::string(kSignInSchemeVariable).c_str());
    return value != nullptr && std::string_view(value) == "1";
}

// A fresh verifier: unpadded base64url of kVerifierEntropy random bytes. The random bytes and the
// text's temporary buffer are wiped; the verifier itself lives on only in the SecretBytes.
Result<SecretBytes> make_code_verifier() {
    SecretBytes entropy = TAVRO_TRY(crypto::random_secret(kVerifierEntropy));
    std::string text = base64::encode_url(entropy.span());
    SecretBytes verifier =
        SecretBytes::copy_of({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    OPENSSL_cleanse(text.data(), text.capacity());
    return verifier;
}

// Stores the new record in place of an older one, whose listener is stopped and whose secrets are
// wiped while the lock is held. A poisoned lock keeps nothing: the new listener would serve no
// sign-in, so it is stopped at once.
void store_prepared(SignInState& state, PreparedSignIn prepared) {
    auto slot = state.prepared.lock();
    if (!slot) {
        if (prepared.stop) prepared.stop->signal();
        return;
    }
    std::optional<PreparedSignIn> older = std::exchange(**slot, std::move(prepared));
    if (older && older->stop) older->stop->signal();
}

}  // namespace

std::string loopback_redirect_uri(std::uint16_t port) {
    return "http://127.0.0.1:" + std::to_string(port) + "/auth/identity";
}

Result<std::string> code_challenge_s256(std::string_view verifier) {
    const crypto::Sha256Digest digest = TAVRO_TRY(crypto::sha256(verifier));
    return base64::encode_url(digest);
}

Result<nlohmann::json> build_prepare_body(SignInState& state, bool create,
                                          std::string_view redirect_uri, SharedLoopbackStop stop) {
    auto secrets = [&]() -> Result<PreparedSignIn> {
        SecretBytes verifier = TAVRO_TRY(make_code_verifier());
        auto key = TAVRO_TRY(crypto::Ed25519KeyPair::generate());
        return PreparedSignIn{std::move(verifier),
                              std::make_shared<const crypto::Ed25519KeyPair>(std::move(key)), stop};
    }();
    if (!secrets) {
        if (stop) stop->signal();
        return fail(with_context(kKeysContext, secrets.error()));
    }
    auto challenge = code_challenge_s256(secret_text(secrets->code_verifier));
    if (!challenge) {
        if (stop) stop->signal();
        return fail(with_context(kKeysContext, challenge.error()));
    }
    // A sorted object: the members go out in ascending byte order of their names.
    nlohmann::json body;
    body["client_public_key_b64"] = base64::encode_url(secrets->signing_key->public_key());
    body["code_challenge"] = std::move(*challenge);
    body["create"] = create;
    body["platform"] = state.settings().platform;
    body["redirect_uri"] = std::string(redirect_uri);
    store_prepared(state, std::move(*secrets));
    return body;
}

Awaitable<CommandReply> identity_sign_in_prepare(AppHandle app, std::shared_ptr<SignInState> state,
                                                 std::optional<bool> create) {
    std::string redirect_uri(kCustomSchemeRedirect);
    SharedLoopbackStop stop;
    if (!custom_scheme_chosen()) {
        auto opened =
            open_sign_in_loopback(*app, forward_loopback_return(app), state->settings().loopback);
        if (!opened)
            co_return CommandReply::message(with_context(kLoopbackContext, opened.error()));
        redirect_uri = loopback_redirect_uri(opened->port);
        stop = std::move(opened->stop);
    }
    auto body = build_prepare_body(*state, create.value_or(false), redirect_uri, std::move(stop));
    if (!body) co_return CommandReply::message(body.error());
    nlohmann::json answer;
    answer["body"] = std::move(*body);
    co_return CommandReply::value(answer);
}

}  // namespace tavro::identity
