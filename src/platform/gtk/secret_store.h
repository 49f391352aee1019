// The credential store on the Secret Service (libsecret): one item per (service, account), in the
// default collection, with those two attributes.
//
// Every call runs asynchronously on a thread of its own with its own GLib context, so it neither
// needs nor blocks the main loop, and is cancelled after `kSecretCallTimeout` (a locked keyring
// may show a password prompt that nobody answers). Without a Secret Service, or without a bus,
// calls fail at once with the service's error.
//
// A read answers none only when the service finds no such item. An item whose keyring stays locked
// (its unlock prompt dismissed or impossible) is the `Locked` error: the lookup alone would answer
// none for it, so a lookup that finds nothing is followed by a search that does not unlock.
//
// Thread-safety: every method from any thread; `done` runs once, on the store's thread.
// Errors: "credential store: <cause>".
#pragma once

#include <glib.h>

#include <chrono>
#include <functional>
#include <thread>

#include "runtime/platform.h"

namespace tavro::gtk {

inline constexpr std::chrono::seconds kSecretCallTimeout{10};

class SecretServiceStore final : public platform::CredentialStore {
public:
    SecretServiceStore();
    ~SecretServiceStore() override;
    SecretServiceStore(const SecretServiceStore&) = delete;
    SecretServiceStore& operator=(const SecretServiceStore&) = delete;

    void get(std::string_view service, std::string_view account,
             std::move_only_function<void(GetAnswer)> done) override;
    void set(std::string_view service, std::string_view account, std::string_view secret,
             std::move_only_function<void(Status)> done) override;
    void remove(std::string_view service, std::string_view account,
                std::move_only_function<void(Status)> done) override;

private:
    // Runs `task` on the store's thread.
    void submit(std::move_only_function<void()> task);

    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::thread thread_;
};

}  // namespace tavro::gtk
