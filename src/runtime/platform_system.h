// System facilities without a window: the credential store, known folders, file marks and the
// process's termination requests.
//
// Thread rules and errors are per class below; every failure is a display text, nothing throws.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace tavro::platform {

// Why a read gave no secret.
struct CredentialError {
    enum class Kind : std::uint8_t {
        Unavailable,  // the store could not be asked, or did not answer in time
        Locked,       // the secret is there, but its keyring stayed locked: it is not absent
    };
    Kind kind = Kind::Unavailable;
    std::string message;
};

// One secret per (service, account). Every call returns at once and answers through `done` exactly
// once, on any thread; a backend bounds each call with its own time-out (a locked keyring may
// prompt forever). Callable from any thread.
class CredentialStore {
public:
    virtual ~CredentialStore() = default;

    // nullopt: the store reports that no such secret exists, and only then.
    using GetAnswer = Result<std::optional<std::string>, CredentialError>;

    virtual void get(std::string_view service, std::string_view account,
                     std::move_only_function<void(GetAnswer)> done) = 0;
    // Creates or replaces the secret.
    virtual void set(std::string_view service, std::string_view account, std::string_view secret,
                     std::move_only_function<void(Status)> done) = 0;
    // Removing a secret that does not exist succeeds.
    virtual void remove(std::string_view service, std::string_view account,
                        std::move_only_function<void(Status)> done) = 0;

    // The secret of a `set` of this item that has answered (with its time-out) but not ended: the
    // keyring still waits on the user, who may let it complete, and the secret then becomes the
    // item's. nullopt when there is none, which is always the case for a backend whose calls end
    // when they answer. Answers at once; the caller wipes the copy. (No default: a store that
    // wraps another must pass this on, or the key routine would make a second key.)
    [[nodiscard]] virtual std::optional<std::string> unfinished_store(
        std::string_view service, std::string_view account) const = 0;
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

// The requests to end the process that come from outside it (SIGINT and SIGTERM on Linux), turned
// into a call the program can answer through its event loop, so that it ends as a quit from its own
// menu does and saves what it keeps.
class TerminationRequests {
public:
    virtual ~TerminationRequests() = default;
    // From now on the first request runs `on_request` with the signal's number, on a thread of the
    // watcher's own (it should only post to the main thread). Every later request ends the process
    // at once, as if nothing watched: a user who asks twice is not kept waiting. A signal that the
    // process was started with ignored stays ignored. Once per process at a time: a second watcher
    // is refused. Any thread.
    virtual Status watch(std::function<void(int signal_number)> on_request) = 0;
    // The requests get their former actions again (ending the process at once, usually). Called
    // when the program begins to end by itself. Idempotent; any thread.
    virtual void stop() = 0;
};

}  // namespace tavro::platform
