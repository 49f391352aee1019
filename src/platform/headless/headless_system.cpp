/*
 * Keeps secrets in a map keyed by service and account, and known folders as optional paths, each
 * behind its own mutex. Every credential call answers through its callback before it returns. A
 * scripted failure, set by fail_calls or lock_calls and cleared by passing none, is checked on
 * each call while the lock is held.
 */
#include "platform/headless/headless_system.h"

namespace tavro::platform_headless {

void MemoryCredentialStore::get(std::string_view service, std::string_view account,
                                std::move_only_function<void(GetAnswer)> done) {
    GetAnswer answer;
    {
        std::lock_guard lock(mutex_);
        auto found = secrets_.find({std::string(service), std::string(account)});
        // Under the Locked kind a get fails only for a pair that is stored: after
        // lock_calls("locked"), a get of an absent pair answers none, and a get of a stored one
        // answers the error. Under Unavailable every get fails.
        const bool locked_away = fail_kind_ == platform::CredentialError::Kind::Locked;
        if (fail_ && (!locked_away || found != secrets_.end())) {
            answer = std::unexpected(platform::CredentialError{fail_kind_, *fail_});
        } else {
            answer =
                found == secrets_.end() ? std::nullopt : std::optional<std::string>(found->second);
        }
    }
    // The callback runs after the lock is released, so it may call back into this store without
    // deadlocking on the non-recursive mutex.
    done(std::move(answer));
}

void MemoryCredentialStore::set(std::string_view service, std::string_view account,
                                std::string_view secret,
                                std::move_only_function<void(Status)> done) {
    Status status;
    {
        std::lock_guard lock(mutex_);
        if (fail_) {
            status = fail(*fail_);
        } else {
            // A secret already stored for the same pair is overwritten.
            secrets_[{std::string(service), std::string(account)}] = std::string(secret);
        }
    }
    done(std::move(status));
}

void MemoryCredentialStore::remove(std::string_view service, std::string_view account,
                                   std::move_only_function<void(Status)> done) {
    Status status;
    {
        std::lock_guard lock(mutex_);
        if (fail_) {
            status = fail(*fail_);
        } else {
            // Removing a pair that is not stored is not an error.
            secrets_.erase({std::string(service), std::string(account)});
        }
    }
    done(std::move(status));
}

void MemoryCredentialStore::fail_calls(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    // Passing none clears any scripted failure, whether it was set here or by lock_calls, since
    // both share fail_.
    fail_ = std::move(error);
    fail_kind_ = platform::CredentialError::Kind::Unavailable;
}

void MemoryCredentialStore::lock_calls(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    fail_ = std::move(error);
    fail_kind_ = platform::CredentialError::Kind::Locked;
}

std::optional<std::string> MemoryCredentialStore::peek(std::string_view service,
                                                       std::string_view account) const {
    std::lock_guard lock(mutex_);
    auto found = secrets_.find({std::string(service), std::string(account)});
    // Ignores scripted failures, so a test can inspect what was stored even while calls fail.
    if (found == secrets_.end()) return std::nullopt;
    return found->second;
}

ConfiguredKnownFolders::ConfiguredKnownFolders(std::optional<std::filesystem::path> app_data_base,
                                               std::optional<std::filesystem::path> downloads)
    : app_data_base_(std::move(app_data_base)), downloads_(std::move(downloads)) {}

Result<std::filesystem::path> ConfiguredKnownFolders::app_data_base() const {
    std::lock_guard lock(mutex_);
    // A folder left as none, at construction or by a setter later, answers this error instead of a
    // path.
    if (!app_data_base_) return fail("known folder not configured: application data");
    return *app_data_base_;
}

Result<std::filesystem::path> ConfiguredKnownFolders::downloads() const {
    std::lock_guard lock(mutex_);
    if (!downloads_) return fail("known folder not configured: downloads");
    return *downloads_;
}

void ConfiguredKnownFolders::set_app_data_base(std::optional<std::filesystem::path> path) {
    std::lock_guard lock(mutex_);
    app_data_base_ = std::move(path);
}

void ConfiguredKnownFolders::set_downloads(std::optional<std::filesystem::path> path) {
    std::lock_guard lock(mutex_);
    downloads_ = std::move(path);
}

}  // namespace tavro::platform_headless
