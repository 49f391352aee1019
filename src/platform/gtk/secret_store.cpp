#include "platform/gtk/secret_store.h"

#include <libsecret/secret.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "platform/gtk/compat.h"

namespace tavro::platform_gtk {
namespace {

// The Secret Service's well-known name on the session bus.
constexpr const char* kSecretServiceName = "org.freedesktop.secrets";

const SecretSchema* credential_schema() {
    // DONT_MATCH_NAME: items stored by other tools (secret-tool) with the same attributes count.
    static const SecretSchema schema = {"inc.qorv.tavro.Credential",
                                        SECRET_SCHEMA_DONT_MATCH_NAME,
                                        {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                        0,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr};
    return &schema;
}

// "10 s", or "1500 ms" for a limit of no whole seconds.
std::string limit_text(std::chrono::milliseconds limit) {
    if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
    return std::to_string(limit.count()) + " ms";
}

std::string timeout_text(std::chrono::milliseconds limit) {
    return "credential store: no answer within " + limit_text(limit) +
           " (a locked keyring may be waiting for its password)";
}

std::string error_of(const GError* error) {
    return with_context("credential store", error_text(error));
}

std::unexpected<platform::CredentialError> credential_error(platform::CredentialError::Kind kind,
                                                            std::string message) {
    return std::unexpected(platform::CredentialError{kind, std::move(message)});
}

// The Secret Service's errors that GLib knows by no code of its own, given one here: libsecret
// hands an error on without its D-Bus name, and without a code a NoSession would be a bare
// G_IO_ERROR_DBUS_ERROR, told from any other only by the wording of one daemon.
enum SecretServiceError : gint {
    kNoSession = 1,  // the session named in a request is not one the daemon opened
};

GQuark secret_service_error_quark() {
    static const GDBusErrorEntry kEntries[] = {
        {kNoSession, "org.freedesktop.Secret.Error.NoSession"},
    };
    static gsize quark = 0;  // registered once, by whichever thread comes first
    g_dbus_error_register_error_domain("tavro-secret-service-error-quark", &quark, kEntries,
                                       G_N_ELEMENTS(kEntries));
    return static_cast<GQuark>(quark);
}

// Whether a failure shows libsecret's connection to be another daemon's than the one there now:
// the daemon knows nothing of its session (NoSession), or the request went to a unique name that
// has gone, which its proxy of the service still names.
bool names_another_daemon(const GError* error) {
    return g_error_matches(error, secret_service_error_quark(), kNoSession) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
}

}  // namespace

// Requests handed to libsecret whose callback has not come yet, the items whose unlock prompt a
// lookup left open, and the stores cut off by their time-out that have not ended. The requests are
// owned here, not by libsecret: a lookup whose prompt nobody answers is never called back (nor one
// whose daemon ended under its prompt), so what it holds is freed when the store ends. Store thread
// only, but for the stores not ended, which `unfinished_store` reads from any thread.
class SecretServiceStore::InFlight {
public:
    // (service, account)
    using Item = std::pair<std::string, std::string>;

    struct Entry {
        virtual ~Entry() = default;
        InFlight* table = nullptr;
    };

    InFlight() = default;
    ~InFlight() {
        for (auto& [item, store] : unfinished_) wipe(store.secret);
    }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

    // Keeps `entry` until `release`; the pointer is the request's user data.
    template <class E>
    E* keep(std::unique_ptr<E> entry) {
        E* raw = entry.get();
        raw->table = this;
        entries_.emplace(raw, std::move(entry));
        return raw;
    }

    // The entry behind a callback's user data, out of its table.
    template <class E>
    static std::unique_ptr<E> release(gpointer data) {
        auto* entry = static_cast<E*>(data);
        auto& entries = entry->table->entries_;
        auto found = entries.find(entry);
        (void)found->second.release();  // owned by the result from here on
        entries.erase(found);
        return std::unique_ptr<E>(entry);
    }

    // A number for each call of the store, so that what a call leaves behind names it.
    std::uint64_t next_call() { return ++calls_; }

    // An unlock prompt that a lookup left open: the daemon that shows it (the unique name of its
    // bus connection) and the lookup that waits on it. The prompt goes with its daemon: an entry
    // whose daemon no longer owns the Secret Service's name is stale.
    struct OpenPrompt {
        std::string owner;
        std::uint64_t lookup = 0;
    };
    std::map<Item, OpenPrompt> prompts_open;

    // The owner of the Secret Service's name that the last read found (empty: none), once a read
    // has asked.
    std::optional<std::string> last_owner;

    // A store answered with its time-out while the keyring waits on its unlock prompt: the user
    // may still let it complete, with `secret`. Kept until its callback comes (replacing the one
    // of an earlier store of the item); the secret is wiped when it goes.
    void keep_unfinished(Item item, std::uint64_t call, std::string secret) {
        std::lock_guard lock(unfinished_mutex_);
        auto& store = unfinished_[std::move(item)];
        wipe(store.secret);
        store = UnfinishedStore{call, std::move(secret)};
    }
    // The store `call` has ended; its entry goes, if it is still the item's.
    void end_unfinished(const Item& item, std::uint64_t call) {
        std::lock_guard lock(unfinished_mutex_);
        auto found = unfinished_.find(item);
        if (found == unfinished_.end() || found->second.call != call) return;
        wipe(found->second.secret);
        unfinished_.erase(found);
    }
    [[nodiscard]] std::optional<std::string> unfinished(const Item& item) const {
        std::lock_guard lock(unfinished_mutex_);
        auto found = unfinished_.find(item);
        if (found == unfinished_.end()) return std::nullopt;
        return found->second.secret;
    }

private:
    struct UnfinishedStore {
        std::uint64_t call = 0;
        std::string secret;
    };

    static void wipe(std::string& text) {
        std::fill(text.begin(), text.end(), '\0');
        text.clear();
    }

    std::unordered_map<Entry*, std::unique_ptr<Entry>> entries_;
    std::uint64_t calls_ = 0;
    mutable std::mutex unfinished_mutex_;
    std::map<Item, UnfinishedStore> unfinished_;
};

namespace {

using InFlight = SecretServiceStore::InFlight;

struct OwnerWatch;

// One call of the store: the caller's answer, given once, and the stage the call is at. Each
// request to libsecret is a stage with its own cancellable and its own deadline; when the deadline
// passes first, the stage ends at once with its time-out handler, whether libsecret calls back
// later or never (the request cancelled, or left to finish on its own). Lives on the store's
// thread, shared by its requests in flight.
template <class Answer>
class SecretCall : public std::enable_shared_from_this<SecretCall<Answer>> {
public:
    // What a request hands libsecret as user data. A request whose answer is a text (the owner of
    // a name) goes on with `then`.
    struct Request final : InFlight::Entry {
        using Then = void (*)(const std::shared_ptr<SecretCall>& call, std::string text);
        std::shared_ptr<SecretCall> call;
        unsigned stage = 0;
        Then then = nullptr;
    };

    SecretCall(InFlight& in_flight, SecretStoreLimits limits, std::string service,
               std::string account, std::move_only_function<void(Answer)> done)
        : in_flight(in_flight),
          limits(limits),
          serial(in_flight.next_call()),
          service(std::move(service)),
          account(std::move(account)),
          done_(std::move(done)) {}
    ~SecretCall() {
        stop_clock();
        std::fill(secret.begin(), secret.end(), '\0');
    }
    SecretCall(const SecretCall&) = delete;
    SecretCall& operator=(const SecretCall&) = delete;

    // What a time-out does to the stage's request.
    enum class OnTimeout : std::uint8_t {
        Cancel,  // the request is cancelled
        Leave,   // it is left to finish (an unlock prompt that cancelling would dismiss)
    };

    // The request of the next stage: a fresh `cancellable`, and `on_timeout` run if the stage is
    // still on `limit` from now.
    Request* next_stage(std::chrono::milliseconds limit, std::function<void()> on_timeout,
                        OnTimeout request_on_timeout = OnTimeout::Cancel) {
        stop_clock();
        ++stage_;
        cancellable.reset(g_cancellable_new());
        on_timeout_ = std::move(on_timeout);
        cancel_on_timeout_ = request_on_timeout == OnTimeout::Cancel;
        clock_ = g_timeout_source_new(static_cast<guint>(limit.count()));
        g_source_set_callback(
            clock_,
            [](gpointer self) -> gboolean {
                static_cast<SecretCall*>(self)->time_out();
                return G_SOURCE_REMOVE;
            },
            this, nullptr);
        g_source_attach(clock_, g_main_context_get_thread_default());
        auto request = std::make_unique<Request>();
        request->call = this->shared_from_this();
        request->stage = stage_;
        return in_flight.keep(std::move(request));
    }

    // Whether a request's callback still has something to do: its stage is the current one, and
    // the call has not been answered.
    [[nodiscard]] bool is_current(const Request& request) const {
        return is_current_stage(request.stage);
    }
    [[nodiscard]] bool is_current_stage(unsigned stage) const {
        return !answered_ && stage == stage_;
    }
    // The stage the call is at.
    [[nodiscard]] unsigned stage() const { return stage_; }

    void answer(Answer value) {
        if (answered_) return;
        answered_ = true;
        stop_clock();
        done_(std::move(value));
    }

    // The item's (service, account).
    [[nodiscard]] InFlight::Item item() const { return {service, account}; }

    InFlight& in_flight;
    const SecretStoreLimits limits;
    const std::uint64_t serial;
    const std::string service;
    const std::string account;
    GObjectPtr<GCancellable> cancellable;
    // A read: the unique name of the daemon that owned the Secret Service's name when the read
    // began, empty when none did (or the bus did not say).
    std::string owner;
    // A read's lookup that was cut off by its time-out (or not made, an unlock prompt of the item
    // being open already): its text, which the search after it may give as the answer.
    std::optional<std::string> lookup_failure;
    // When a read's wait for an unlock prompt ends, counted from its first lookup: a read made once
    // more waits only for what is left of it.
    std::optional<std::chrono::steady_clock::time_point> prompt_wait_ends;
    // A read that failed has asked again who owns the Secret Service's name (once only), keeping
    // its answer (`failure`) and whether that failure names another daemon's connection, and may
    // wait for a daemon to take the name, with the bus's word of the next owner (`owner_watch`,
    // the read's own, which goes when the wait ends).
    bool asked_again = false;
    std::optional<Answer> failure;
    bool failure_names_another_daemon = false;
    OwnerWatch* owner_watch = nullptr;
    // A store's secret and label, kept from the check of the default keyring to the end of the
    // store (or to its time-out, when the keyring may still take it); the secret is wiped when the
    // call goes.
    std::string secret;
    std::string label;

private:
    void time_out() {
        // The source ends by itself once this returns; only the reference is dropped here.
        g_source_unref(std::exchange(clock_, nullptr));
        ++stage_;  // a late callback of the request finds nothing to do
        if (cancel_on_timeout_) g_cancellable_cancel(cancellable.get());
        std::function<void()> handler = std::move(on_timeout_);
        if (handler) handler();
    }

    void stop_clock() {
        if (clock_ == nullptr) return;
        g_source_destroy(clock_);
        g_source_unref(clock_);
        clock_ = nullptr;
    }

    std::move_only_function<void(Answer)> done_;
    std::function<void()> on_timeout_;
    GSource* clock_ = nullptr;
    bool cancel_on_timeout_ = true;
    unsigned stage_ = 0;
    bool answered_ = false;
};

using GetCall = SecretCall<platform::CredentialStore::GetAnswer>;
using StatusCall = SecretCall<Status>;

// What a search found of the item: whether it is there at all, and a copy of it that is unlocked.
struct Found {
    bool exists = false;
    GObjectPtr<SecretItem> unlocked;
};

// The search's items are the Secret Service's items (SecretItem), whose lock state they carry; one
// of another kind is counted as there, and as locked.
Found found_of(GList* items) {
    Found found;
    for (GList* link = items; link != nullptr; link = link->next) {
        found.exists = true;
        if (found.unlocked != nullptr || !SECRET_IS_ITEM(link->data)) continue;
        auto* item = SECRET_ITEM(link->data);
        if (secret_item_get_locked(item) == FALSE) {
            found.unlocked.reset(SECRET_ITEM(g_object_ref(item)));
        }
    }
    return found;
}

// The search's answer when it found no unlocked item; `lookup_failure` is the text of a lookup cut
// off by its time-out, or of one not made because the item's unlock prompt is open already.
platform::CredentialStore::GetAnswer search_answer(const std::optional<std::string>& lookup_failure,
                                                   const GError* error, bool exists) {
    using Kind = platform::CredentialError::Kind;
    if (lookup_failure && (error != nullptr || !exists)) {
        return credential_error(Kind::Unavailable, *lookup_failure);
    }
    if (error != nullptr) return credential_error(Kind::Unavailable, error_of(error));
    if (!exists) return std::optional<std::string>();
    if (lookup_failure) {
        return credential_error(Kind::Locked,
                                "credential store: the item is in a locked keyring whose unlock "
                                "prompt has not been answered yet");
    }
    return credential_error(
        Kind::Locked, "credential store: the item is in a locked keyring that was not unlocked");
}

// How a read ends (it, or its search, lookup or load, fails with `cause`, when there is one).
void end_read(const std::shared_ptr<GetCall>& call, platform::CredentialStore::GetAnswer answer,
              const GError* cause = nullptr);

// The secret of an item the search found unlocked, under the limit of a request that never
// prompts: the item's keyring is unlocked already, whatever a prompt still open waits for (the
// user unlocked it another way).
void read_unlocked(const std::shared_ptr<GetCall>& call, SecretItem* item) {
    GetCall* const raw = call.get();
    GetCall::Request* request = call->next_stage(call->limits.unprompted, [raw] {
        end_read(
            raw->shared_from_this(),
            credential_error(platform::CredentialError::Kind::Unavailable,
                             raw->lookup_failure.value_or(timeout_text(raw->limits.unprompted))));
    });
    // libsecret's task holds the item until the load ends.
    secret_item_load_secret(
        item, call->cancellable.get(),
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto request = InFlight::release<GetCall::Request>(data);
            auto* item = SECRET_ITEM(source);
            GError* raw_error = nullptr;
            const gboolean loaded = secret_item_load_secret_finish(item, result, &raw_error);
            GErrorPtr error(raw_error);
            GetCall& call = *request->call;
            if (!call.is_current(*request)) return;
            SecretValue* value = loaded != FALSE ? secret_item_get_secret(item) : nullptr;
            if (value == nullptr) {
                // Locked again meanwhile, or gone: as the search would have found it.
                end_read(request->call,
                         search_answer(call.lookup_failure, error.get(), error == nullptr),
                         error.get());
                return;
            }
            gsize length = 0;
            const gchar* bytes = secret_value_get(value, &length);
            std::optional<std::string> secret(std::in_place, bytes, length);
            secret_value_unref(value);  // libsecret's copy lives in its own wiped memory
            call.answer(std::move(secret));
        },
        request);
}

// Whether the item is there, and its secret if its keyring is unlocked, asked with a search that
// never unlocks (and so never prompts), under its own limit. It follows a lookup that found no
// unlocked secret, which happens when the item is absent and also when its keyring stayed locked
// (the unlock prompt dismissed, or no prompter at all); a lookup cut off by its time-out
// (`lookup_failure` its text): an unlock prompt still open, or a service that answers nothing; and
// it stands for the lookup while the item's unlock prompt is open, or once the read has waited
// for a prompt as long as it may. An unlocked item is read: the user may have unlocked the keyring
// another way (their screen unlock, the keyring manager) while a prompt waits. A living service
// that holds the item locked answers it as well, and the item is then locked: not absent, and not
// a reason to give the store up. After a time-out, a search that fails, finds nothing or goes
// unanswered leaves the lookup's failure.
void search_without_unlocking(const std::shared_ptr<GetCall>& call,
                              std::optional<std::string> lookup_failure) {
    GetCall* const raw = call.get();
    call->lookup_failure = std::move(lookup_failure);
    GetCall::Request* request = call->next_stage(call->limits.unprompted, [raw] {
        end_read(
            raw->shared_from_this(),
            credential_error(platform::CredentialError::Kind::Unavailable,
                             raw->lookup_failure.value_or(timeout_text(raw->limits.unprompted))));
    });
    // Without SECRET_SEARCH_UNLOCK, so nothing is unlocked, and without loading secrets, which
    // would open a session for a search that may find only locked items.
    secret_password_search(
        credential_schema(), SECRET_SEARCH_ALL, call->cancellable.get(),
        [](GObject*, GAsyncResult* result, gpointer data) {
            auto request = InFlight::release<GetCall::Request>(data);
            GError* raw_error = nullptr;
            GList* items = secret_password_search_finish(result, &raw_error);
            GErrorPtr error(raw_error);
            Found found = found_of(items);
            g_list_free_full(items, g_object_unref);
            GetCall& call = *request->call;
            if (!call.is_current(*request)) return;
            if (found.unlocked != nullptr) {
                read_unlocked(request->call, found.unlocked.get());
                return;
            }
            end_read(request->call, search_answer(call.lookup_failure, error.get(), found.exists),
                     error.get());
        },
        request, "service", call->service.c_str(), "account", call->account.c_str(), nullptr);
}

// The lookup, which unlocks the item's keyring when it must: the keyring may show its password
// prompt. When the limit passes first the prompt is left open for the user (cancelling would
// dismiss it, and gnome-keyring 42 may end on a prompt dismissed while it waits for the password),
// noted with the daemon that shows it, and the read goes on to the search. The lookup's late answer
// ends the note. A read has one such wait, counted from its first lookup: a read made once more
// (its daemon having changed) waits for what is left of it, and once nothing is, only searches.
void lookup(const std::shared_ptr<GetCall>& call) {
    const auto now = std::chrono::steady_clock::now();
    if (!call->prompt_wait_ends) call->prompt_wait_ends = now + call->limits.call;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*call->prompt_wait_ends - now);
    if (left <= std::chrono::milliseconds::zero()) {
        search_without_unlocking(call, std::nullopt);
        return;
    }
    GetCall* const raw = call.get();
    GetCall::Request* request = call->next_stage(
        left,
        [raw] {
            // A daemon that nobody knew when the read began (one the lookup itself started) leaves
            // no note: the next read asks it again, and a prompt already open keeps its place.
            if (!raw->owner.empty()) {
                raw->in_flight.prompts_open[raw->item()] = {raw->owner, raw->serial};
            }
            search_without_unlocking(raw->shared_from_this(), timeout_text(raw->limits.call));
        },
        GetCall::OnTimeout::Leave);
    secret_password_lookup(
        credential_schema(), call->cancellable.get(),
        [](GObject*, GAsyncResult* result, gpointer data) {
            auto request = InFlight::release<GetCall::Request>(data);
            GError* raw_error = nullptr;
            gchar* secret = secret_password_lookup_finish(result, &raw_error);
            GErrorPtr error(raw_error);
            std::optional<std::string> value;
            if (secret != nullptr) {
                value.emplace(secret);
                secret_password_free(secret);  // wipes libsecret's copy
            }
            GetCall& call = *request->call;
            auto& open = call.in_flight.prompts_open;
            if (auto note = open.find(call.item());
                note != open.end() && note->second.lookup == call.serial) {
                open.erase(note);
            }
            if (!call.is_current(*request)) {
                if (value) std::fill(value->begin(), value->end(), '\0');
                return;
            }
            if (error) {
                end_read(request->call,
                         credential_error(platform::CredentialError::Kind::Unavailable,
                                          error_of(error.get())),
                         error.get());
            } else if (!value) {
                search_without_unlocking(request->call, std::nullopt);
            } else {
                call.answer(std::move(value));
            }
        },
        request, "service", call->service.c_str(), "account", call->account.c_str(), nullptr);
}

// A read, once the owner of the Secret Service's name is known: while the item's unlock prompt is
// open on that very daemon, only the search (no second prompt, no second wait); a note of a prompt
// on a daemon that has gone since is dropped (the prompt went with it, and its lookup is never
// called back), and the lookup asks the daemon there now, which may show its own prompt.
void read_item(const std::shared_ptr<GetCall>& call) {
    // libsecret keeps one proxy of the service for the process, with the session it opened on the
    // daemon of that time, and lets it go only when its own watch of the name sees that daemon
    // vanish: on the context that made the proxy, maybe after this read, maybe never. The daemon
    // there now refuses that session (NoSession), or the proxy sends to a unique name that has
    // gone, the read would fail, and the key routine would take its fallback and make a second
    // key: so the proxy goes at once.
    std::optional<std::string>& last_owner = call->in_flight.last_owner;
    if (last_owner && *last_owner != call->owner) secret_service_disconnect();
    last_owner = call->owner;
    auto& open = call->in_flight.prompts_open;
    if (auto note = open.find(call->item()); note != open.end()) {
        if (!call->owner.empty() && note->second.owner == call->owner) {
            search_without_unlocking(call,
                                     "credential store: the unlock prompt of the item's keyring "
                                     "is still waiting for its password");
            return;
        }
        open.erase(note);
    }
    lookup(call);
}

// The bus's word that the Secret Service's name has a new owner, asked for while a read waits for
// a daemon to take the name; the subscription ends when the entry goes.
struct OwnerWatch final : InFlight::Entry {
    OwnerWatch() = default;
    ~OwnerWatch() override {
        if (subscription != 0) g_dbus_connection_signal_unsubscribe(bus.get(), subscription);
    }
    OwnerWatch(const OwnerWatch&) = delete;
    OwnerWatch& operator=(const OwnerWatch&) = delete;

    std::shared_ptr<GetCall> call;
    unsigned stage = 0;
    GObjectPtr<GDBusConnection> bus;
    guint subscription = 0;
};

// Ends the read's wait for a new owner, if it waits. The caller holds the call: the watch may be
// what keeps it.
void end_owner_watch(GetCall& call) {
    if (call.owner_watch == nullptr) return;
    const std::unique_ptr<OwnerWatch> ended =
        InFlight::release<OwnerWatch>(std::exchange(call.owner_watch, nullptr));
}

void owner_known_again(const std::shared_ptr<GetCall>& call, std::string owner);

// A read that waits for a daemon to take the name hears of its next owner: the subscription is
// made before the name's owner is asked, on the same connection, so no owner comes unseen between
// the answer and the wait. Its word comes on the store's thread (the context of the subscription).
void watch_owner(const std::shared_ptr<GetCall>& call, GDBusConnection* bus) {
    auto watch = std::make_unique<OwnerWatch>();
    watch->call = call;
    watch->stage = call->stage();
    watch->bus.reset(G_DBUS_CONNECTION(g_object_ref(bus)));
    OwnerWatch* raw = call->in_flight.keep(std::move(watch));
    call->owner_watch = raw;
    raw->subscription = g_dbus_connection_signal_subscribe(
        bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
        "/org/freedesktop/DBus", kSecretServiceName, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
           GVariant* parameters, gpointer data) {
            auto* watch = static_cast<OwnerWatch*>(data);
            const gchar* name = nullptr;
            const gchar* old_owner = nullptr;
            const gchar* new_owner = nullptr;
            g_variant_get(parameters, "(&s&s&s)", &name, &old_owner, &new_owner);
            if (*new_owner == '\0' || !watch->call->is_current_stage(watch->stage)) return;
            const std::shared_ptr<GetCall> call = watch->call;  // the watch ends on the way
            owner_known_again(call, new_owner);
        },
        raw, nullptr);
}

// Asks the bus who owns the Secret Service's name, over the process's session connection, for the
// stage of `request`, which goes on with the request's `then`: the owner's unique name, or empty
// when the name has none, or when there is no bus. The answer comes after everything the bus told
// this connection before, so a daemon that ended and came back is known as another one. A read
// that asks again, begun with a daemon, first asks to hear of the name's next owner.
void ask_owner(GetCall::Request* request) {
    g_bus_get(
        G_BUS_TYPE_SESSION, request->call->cancellable.get(),
        [](GObject*, GAsyncResult* result, gpointer data) {
            GError* raw_error = nullptr;
            GObjectPtr<GDBusConnection> bus(g_bus_get_finish(result, &raw_error));
            GErrorPtr error(raw_error);
            auto* request = static_cast<GetCall::Request*>(data);
            if (bus == nullptr || !request->call->is_current(*request)) {
                auto owned = InFlight::release<GetCall::Request>(data);
                if (owned->call->is_current(*owned)) owned->then(owned->call, {});
                return;
            }
            if (request->call->asked_again && !request->call->owner.empty()) {
                watch_owner(request->call, bus.get());
            }
            g_dbus_connection_call(
                bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "GetNameOwner", g_variant_new("(s)", kSecretServiceName), G_VARIANT_TYPE("(s)"),
                G_DBUS_CALL_FLAGS_NONE, -1, request->call->cancellable.get(),
                [](GObject* source, GAsyncResult* result, gpointer data) {
                    auto request = InFlight::release<GetCall::Request>(data);
                    GError* raw_error = nullptr;
                    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source),
                                                                    result, &raw_error);
                    GErrorPtr error(raw_error);  // no owner: the name is not taken
                    std::string owner;
                    if (reply != nullptr) {
                        const gchar* name = nullptr;
                        g_variant_get(reply, "(&s)", &name);
                        owner = name;
                        g_variant_unref(reply);
                    }
                    if (!request->call->is_current(*request)) return;
                    request->then(request->call, std::move(owner));
                },
                data);
        },
        request);
}

// The read from the daemon that owns the name now: libsecret's proxy of the service goes, and
// with it the session it opened, which belong to the daemon the read began with (or to one before
// it); the requests from here make new ones with this daemon.
void read_again(const std::shared_ptr<GetCall>& call, std::string owner) {
    secret_service_disconnect();
    call->owner = std::move(owner);
    call->in_flight.last_owner = call->owner;
    call->failure.reset();
    read_item(call);
}

// The answer to a failed read's question of who owns the name. Another owner than the read began
// with, or a failure that names another daemon's connection: the read is made once more, from that
// owner. No owner, when the read began with one: the daemon has gone, and the read waits for the
// next one (as long as a request that never prompts), which the desktop's session may start again,
// and which the bus starts where the name is one it can start (as it would for libsecret's next
// request); a daemon that stays gone leaves the failure. Otherwise the failure is the answer.
void owner_known_again(const std::shared_ptr<GetCall>& call, std::string owner) {
    if (owner.empty() && !call->owner.empty() && call->owner_watch != nullptr) {
        // No reply is awaited: the owner that comes is the watch's word, and a bus that cannot
        // start the service answers an error that changes nothing.
        g_dbus_connection_call(call->owner_watch->bus.get(), "org.freedesktop.DBus",
                               "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "StartServiceByName", g_variant_new("(su)", kSecretServiceName, 0U),
                               nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
        return;
    }
    end_owner_watch(*call);
    if (!owner.empty() && (owner != call->owner || call->failure_names_another_daemon)) {
        read_again(call, std::move(owner));
        return;
    }
    call->answer(*std::exchange(call->failure, std::nullopt));
}

void end_read(const std::shared_ptr<GetCall>& call, platform::CredentialStore::GetAnswer answer,
              const GError* cause) {
    // Only an answer that the Secret Service cannot be used may come of a daemon that changed
    // while the read ran, and the read is made once more at most.
    const bool unavailable =
        !answer && answer.error().kind == platform::CredentialError::Kind::Unavailable;
    if (!unavailable || call->asked_again) {
        call->answer(std::move(answer));
        return;
    }
    call->asked_again = true;
    call->failure_names_another_daemon = names_another_daemon(cause);
    call->failure = std::move(answer);
    GetCall* const raw = call.get();
    GetCall::Request* request = call->next_stage(call->limits.unprompted, [raw] {
        const std::shared_ptr<GetCall> held = raw->shared_from_this();
        end_owner_watch(*raw);
        raw->answer(*std::exchange(raw->failure, std::nullopt));
    });
    request->then = &owner_known_again;
    ask_owner(request);
}

// A read begins with the owner of the Secret Service's name. No owner (a service started on
// demand, not running yet), or no answer, leaves the owner empty; the lookup then meets the same
// bus.
void read(const std::shared_ptr<GetCall>& call) {
    GetCall* const raw = call.get();
    GetCall::Request* request =
        call->next_stage(call->limits.unprompted, [raw] { read_item(raw->shared_from_this()); });
    request->then = [](const std::shared_ptr<GetCall>& call, std::string owner) {
        call->owner = std::move(owner);
        read_item(call);
    };
    ask_owner(request);
}

// The stage of a store or a clear: its time-out is the call's answer, the request cancelled or,
// for one that may have shown a prompt (`OnTimeout::Leave`), left to finish.
StatusCall::Request* status_stage(
    const std::shared_ptr<StatusCall>& call, std::chrono::milliseconds limit,
    StatusCall::OnTimeout on_timeout = StatusCall::OnTimeout::Cancel) {
    StatusCall* const raw = call.get();
    return call->next_stage(
        limit, [raw, limit] { raw->answer(fail(timeout_text(limit))); }, on_timeout);
}

// The store's last step: the item goes into the collection at `collection_path`, the default
// keyring found unlocked a moment ago. Should it have been locked since, libsecret unlocks it and
// the keyring shows its password prompt; a time-out then leaves that prompt open (cancelling would
// dismiss it), and the user's answer completes the store later, unobserved. Until it ends, its
// secret is the item's unfinished store (`unfinished_store`).
void store_item(const std::shared_ptr<StatusCall>& call, const std::string& collection_path) {
    StatusCall* const raw = call.get();
    StatusCall::Request* request = call->next_stage(
        call->limits.call,
        [raw] {
            // A copy: the call's own is wiped when the call goes, with the request libsecret holds.
            raw->in_flight.keep_unfinished(raw->item(), raw->serial, raw->secret);
            raw->answer(fail(timeout_text(raw->limits.call)));
        },
        StatusCall::OnTimeout::Leave);
    secret_password_store(
        credential_schema(), collection_path.c_str(), call->label.c_str(), call->secret.c_str(),
        call->cancellable.get(),
        [](GObject*, GAsyncResult* result, gpointer data) {
            auto request = InFlight::release<StatusCall::Request>(data);
            GError* raw_error = nullptr;
            const gboolean stored = secret_password_store_finish(result, &raw_error);
            GErrorPtr error(raw_error);
            StatusCall& call = *request->call;
            call.in_flight.end_unfinished(call.item(), call.serial);
            if (!call.is_current(*request)) return;
            call.answer(stored ? Status{} : fail(error_of(error.get())));
        },
        request, "service", call->service.c_str(), "account", call->account.c_str(), nullptr);
}

// The default keyring behind its alias, read without creating, unlocking or loading anything: none
// or locked fails the store at once, an unlocked one takes the item.
void read_default_keyring(const std::shared_ptr<StatusCall>& call, SecretService* service) {
    StatusCall::Request* request = status_stage(call, call->limits.unprompted);
    secret_collection_for_alias(
        service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, call->cancellable.get(),
        [](GObject*, GAsyncResult* result, gpointer data) {
            auto request = InFlight::release<StatusCall::Request>(data);
            GError* raw_error = nullptr;
            GObjectPtr<SecretCollection> collection(
                secret_collection_for_alias_finish(result, &raw_error));
            GErrorPtr error(raw_error);
            StatusCall& call = *request->call;
            if (!call.is_current(*request)) return;
            if (error) {
                call.answer(fail(error_of(error.get())));
            } else if (collection == nullptr) {
                call.answer(fail("credential store: no default keyring"));
            } else if (secret_collection_get_locked(collection.get()) != FALSE) {
                call.answer(fail("credential store: the default keyring is locked"));
            } else {
                store_item(request->call,
                           g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection.get())));
            }
        },
        request);
}

// A store: first the Secret Service itself (no session yet, which a store opens for itself), then
// the check of its default keyring, then the item.
void store_in_default_keyring(const std::shared_ptr<StatusCall>& call) {
    StatusCall::Request* request = status_stage(call, call->limits.unprompted);
    secret_service_get(
        SECRET_SERVICE_NONE, call->cancellable.get(),
        [](GObject*, GAsyncResult* result, gpointer data) {
            auto request = InFlight::release<StatusCall::Request>(data);
            GError* raw_error = nullptr;
            GObjectPtr<SecretService> service(secret_service_get_finish(result, &raw_error));
            GErrorPtr error(raw_error);
            StatusCall& call = *request->call;
            if (!call.is_current(*request)) return;
            if (error) {
                call.answer(fail(error_of(error.get())));
                return;
            }
            read_default_keyring(request->call, service.get());
        },
        request);
}

}  // namespace

SecretServiceStore::SecretServiceStore(SecretStoreLimits limits)
    : limits_(limits),
      in_flight_(std::make_unique<InFlight>()),
      context_(g_main_context_new()),
      loop_(g_main_loop_new(context_, FALSE)) {
    // Before any request, so that the errors of every request carry the codes given here.
    secret_service_error_quark();
    thread_ = std::thread([this] {
        // Async calls finish on the thread-default context of the thread that started them.
        g_main_context_push_thread_default(context_);
        g_main_loop_run(loop_);
        g_main_context_pop_thread_default(context_);
    });
}

SecretServiceStore::~SecretServiceStore() {
    // The quit goes through the store's context: a loop that has not begun to run yet would
    // otherwise begin after it and serve for ever (g_main_loop_run marks the loop running).
    GSource* quit = g_idle_source_new();
    g_source_set_callback(
        quit,
        [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        loop_, nullptr);
    g_source_attach(quit, context_);
    g_source_unref(quit);
    thread_.join();
    // Requests libsecret never called back, while their clocks' context is still there.
    in_flight_.reset();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
}

void SecretServiceStore::submit(std::move_only_function<void()> task) {
    auto* owned = new std::move_only_function<void()>(std::move(task));
    g_main_context_invoke_full(
        context_, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::move_only_function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        owned, [](gpointer data) { delete static_cast<std::move_only_function<void()>*>(data); });
}

void SecretServiceStore::get(std::string_view service, std::string_view account,
                             std::move_only_function<void(GetAnswer)> done) {
    submit([this, service = std::string(service), account = std::string(account),
            done = std::move(done)]() mutable {
        read(std::make_shared<GetCall>(*in_flight_, limits_, std::move(service), std::move(account),
                                       std::move(done)));
    });
}

void SecretServiceStore::set(std::string_view service, std::string_view account,
                             std::string_view secret, std::move_only_function<void(Status)> done) {
    submit([this, service = std::string(service), account = std::string(account),
            secret = std::string(secret), done = std::move(done)]() mutable {
        auto call = std::make_shared<StatusCall>(*in_flight_, limits_, std::move(service),
                                                 std::move(account), std::move(done));
        call->label = call->service + " " + call->account;
        // Moved, not copied: the one copy is the call's, wiped when the call goes.
        call->secret = std::move(secret);
        store_in_default_keyring(call);
    });
}

std::optional<std::string> SecretServiceStore::unfinished_store(std::string_view service,
                                                                std::string_view account) const {
    return in_flight_->unfinished({std::string(service), std::string(account)});
}

void SecretServiceStore::remove(std::string_view service, std::string_view account,
                                std::move_only_function<void(Status)> done) {
    submit([this, service = std::string(service), account = std::string(account),
            done = std::move(done)]() mutable {
        auto call = std::make_shared<StatusCall>(*in_flight_, limits_, std::move(service),
                                                 std::move(account), std::move(done));
        StatusCall::Request* request = status_stage(call, call->limits.call);
        secret_password_clear(
            credential_schema(), call->cancellable.get(),
            [](GObject*, GAsyncResult* result, gpointer data) {
                auto request = InFlight::release<StatusCall::Request>(data);
                GError* raw_error = nullptr;
                // FALSE without an error: there was nothing to remove, which succeeds.
                (void)secret_password_clear_finish(result, &raw_error);  // the error tells
                GErrorPtr error(raw_error);
                StatusCall& call = *request->call;
                if (!call.is_current(*request)) return;
                call.answer(error ? fail(error_of(error.get())) : Status{});
            },
            request, "service", call->service.c_str(), "account", call->account.c_str(), nullptr);
    });
}

}  // namespace tavro::platform_gtk
