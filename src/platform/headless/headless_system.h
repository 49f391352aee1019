// Headless credential store (in memory) and known folders (configured paths).
//
// Thread-safety: every method from any thread. The credential store answers at once, on the calling
// thread; scripted failures answer the given text.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "runtime/platform.h"

namespace tavro::platform_headless {

class MemoryCredentialStore final : public platform::CredentialStore {
public:
    void get(std::string_view service, std::string_view account,
             std::move_only_function<void(GetAnswer)> done) override;
    void set(std::string_view service, std::string_view account, std::string_view secret,
             std::move_only_function<void(Status)> done) override;
    void remove(std::string_view service, std::string_view account,
                std::move_only_function<void(Status)> done) override;
    // Every call ends when it answers: never one unfinished.
    [[nodiscard]] std::optional<std::string> unfinished_store(std::string_view,
                                                              std::string_view) const override {
        return std::nullopt;
    }

    // Every later call fails with `error`, as a store that cannot be reached does (the Unavailable
    // kind), until cleared.
    void fail_calls(std::optional<std::string> error);
    // As a keyring that stays locked, until cleared: a get of a secret that is there fails with
    // `error` (the Locked kind), a get of one that is not answers none, and every set and remove
    // fails with `error`.
    void lock_calls(std::optional<std::string> error);
    [[nodiscard]] std::optional<std::string> peek(std::string_view service,
                                                  std::string_view account) const;

private:
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, std::string> secrets_;
    std::optional<std::string> fail_;
    platform::CredentialError::Kind fail_kind_ = platform::CredentialError::Kind::Unavailable;
};

class ConfiguredKnownFolders final : public platform::KnownFolders {
public:
    // An absent folder answers "known folder not configured: <name>".
    ConfiguredKnownFolders(std::optional<std::filesystem::path> app_data_base,
                           std::optional<std::filesystem::path> downloads);

    [[nodiscard]] Result<std::filesystem::path> app_data_base() const override;
    [[nodiscard]] Result<std::filesystem::path> downloads() const override;

    void set_app_data_base(std::optional<std::filesystem::path> path);
    void set_downloads(std::optional<std::filesystem::path> path);

private:
    mutable std::mutex mutex_;
    std::optional<std::filesystem::path> app_data_base_;
    std::optional<std::filesystem::path> downloads_;
};

}  // namespace tavro::platform_headless
