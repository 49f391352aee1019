// The credential store on the Secret Service (libsecret): one item per (service, account), in the
// default collection, with those two attributes.
//
// Every call runs asynchronously on a thread of its own with its own GLib context, so it neither
// needs nor blocks the main loop. Each of its requests to the service has a limit:
// `kSecretCallTimeout` for one that may show a password prompt that nobody answers,
// `kSecretUnpromptedTimeout` for one that never prompts. The time-out answers by itself, whether
// libsecret ever completes the request or not. Without a Secret Service, or without a bus, calls
// fail at once with the service's error.
//
// A read answers none only when the service finds no such item. An item whose keyring stays locked
// is the `Locked` error, never none and never "unavailable":
//   - its unlock prompt dismissed or impossible: the lookup alone answers none for it, so a lookup
//     that finds nothing is followed by a search that does not unlock;
//   - its unlock prompt still open when the lookup's time is up (shown, and not answered): the
//     prompt is left open for the user (the lookup is not cancelled, which would dismiss it), and
//     the same search, under its own shorter limit (`kSecretUnpromptedTimeout`), tells a living
//     service that holds the item from one that answers nothing. Only a search that fails, finds
//     nothing or goes unanswered leaves the read "unavailable" (with the lookup's time-out as its
//     text). While that prompt stays open, reads of the item make no second prompt: they only
//     search.
// The search reads what it finds unlocked: a keyring the user unlocked another way (their screen
// unlock, the keyring manager) while a prompt waits is read at once, whatever that prompt still
// waits for. A prompt left open is noted with the daemon that shows it (the unique name that owns
// the Secret Service's name, which each read asks the bus first): once another daemon owns the name
// (the keyring ended under its prompt and came back), the note is dropped, since the prompt went
// with its daemon and its lookup is never called back, and the read asks the new daemon, which may
// show a prompt of its own. A read that finds another owner than the read before it also lets
// libsecret's proxy of the service go (`secret_service_disconnect`), which still sends to the old
// daemon, with a session the new one does not know.
//
// The daemon may also change while a read runs. A read whose lookup, search or load fails (the
// service "unavailable") asks the bus again who owns the name; when it is another owner than the
// read began with, or the failure names another daemon's connection (the Secret Service's
// NoSession, or a unique name that has gone), the proxy goes and the read is made once more, from
// the daemon there now. It keeps the read's one wait for a prompt: its lookup waits only for what
// is left of `call` from the read's first lookup, and once nothing is, it only searches. With no
// owner, when the read began with one, the daemon has gone: the read asks the bus to start the
// service where it can (as libsecret's next request would), waits for the next daemon to take the
// name, at most `unprompted`, and then reads once more; a daemon that stays gone leaves the read's
// failure. A read is made once more at most; one that began with no service on the bus fails at
// once.
//
// A store never shows a prompt that the store might cancel, and never asks for a keyring to be made:
// it first asks, without prompting, whether the default keyring is there and unlocked (its alias,
// and the collection's Locked property). No default keyring, or a locked one, fails the store at
// once ("credential store: no default keyring", "credential store: the default keyring is
// locked"): unlocking or creating it is the user's to do, and until then the caller keeps the
// secret elsewhere. The item then goes into that keyring by its own path, so a default keyring
// removed meanwhile fails the store rather than asking for a new one. A keyring locked between the
// check and the store still makes the store unlock it, with its prompt: when the limit passes first,
// the store answers its time-out and the prompt is left open, never dismissed (gnome-keyring 42
// may end on an unlock prompt dismissed while it waits for the password); the user's answer then
// completes the store. Until it does (or fails), `unfinished_store` gives its secret, so that the
// caller never makes another one that the late store would then replace.
//
// Thread-safety: every method from any thread; `done` runs once, on the store's thread.
// Errors: "credential store: <cause>".
#pragma once

#include <glib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "runtime/platform.h"

namespace tavro::platform_gtk {

inline constexpr std::chrono::seconds kSecretCallTimeout{10};
// A request that never prompts, so a service that is alive answers it at once: a read's question of
// who owns the Secret Service's name, the search that tells a locked item from an absent one (after
// a lookup that found nothing, or was cut off, or in place of one while the item's prompt is open),
// and each step of a store's check of the default keyring.
inline constexpr std::chrono::seconds kSecretUnpromptedTimeout{5};

// How long the store waits for the Secret Service. The product uses the defaults; tests shorten
// them where only a service that never answers, or a prompt left open, is waited for.
struct SecretStoreLimits {
    std::chrono::milliseconds call = kSecretCallTimeout;
    std::chrono::milliseconds unprompted = kSecretUnpromptedTimeout;
};

class SecretServiceStore final : public platform::CredentialStore {
public:
    explicit SecretServiceStore(SecretStoreLimits limits = {});
    ~SecretServiceStore() override;
    SecretServiceStore(const SecretServiceStore&) = delete;
    SecretServiceStore& operator=(const SecretServiceStore&) = delete;

    void get(std::string_view service, std::string_view account,
             std::move_only_function<void(GetAnswer)> done) override;
    void set(std::string_view service, std::string_view account, std::string_view secret,
             std::move_only_function<void(Status)> done) override;
    void remove(std::string_view service, std::string_view account,
                std::move_only_function<void(Status)> done) override;
    [[nodiscard]] std::optional<std::string> unfinished_store(
        std::string_view service, std::string_view account) const override;

    // The requests libsecret has not called back yet (secret_store.cpp).
    class InFlight;

private:
    // Runs `task` on the store's thread.
    void submit(std::move_only_function<void()> task);

    SecretStoreLimits limits_;
    std::unique_ptr<InFlight> in_flight_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::thread thread_;
};

}  // namespace tavro::platform_gtk
