// System facilities without a window: the credential store, known folders and file marks.
//
// Thread rules and errors are per class below; every failure is a display text, nothing throws.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace tavro::platform {

// One secret per (service, account). Every call returns at once and answers through `done` exactly
// once, on any thread; a backend bounds each call with its own time-out (a locked keyring may
// prompt forever). Callable from any thread.
class CredentialStore {
public:
    virtual ~CredentialStore() = default;

    // nullopt: no such secret.
    using GetAnswer = Result<std::optional<std::string>>;

    virtual void get(std::string_view service, std::string_view account,
                     std::move_only_function<void(GetAnswer)> done) = 0;
    // Creates or replaces the secret.
    virtual void set(std::string_view service, std::string_view account, std::string_view secret,
                     std::move_only_function<void(Status)> done) = 0;
    // Removing a secret that does not exist succeeds.
    virtual void remove(std::string_view service, std::string_view account,
                        std::move_only_function<void(Status)> done) = 0;
};

// Folders the desktop names. Resolved at each call (nothing cached); any thread.
class KnownFolders {
public:
    virtual ~KnownFolders() = default;
    // The user's roaming application-data base (the application joins its identifier to it).
    [[nodiscard]] virtual Result<std::filesystem::path> app_data_base() const = 0;
    [[nodiscard]] virtual Result<std::filesystem::path> downloads() const = 0;
};

// Marks a file as having come from the web. Any thread.
class FileMarks {
public:
    virtual ~FileMarks() = default;
    // `source_url` is stored as given; the caller strips credentials, query and fragment first.
    virtual Status mark_downloaded(const std::filesystem::path& file,
                                   std::string_view source_url) = 0;
};

}  // namespace tavro::platform
