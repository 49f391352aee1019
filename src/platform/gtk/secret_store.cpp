#include "platform/gtk/secret_store.h"

#include <libsecret/secret.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "platform/gtk/compat.h"

namespace tavro::platform_gtk {
namespace {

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

}  // namespace

// Requests handed to libsecret whose callback has not come yet, and the items whose unlock prompt
// a lookup left open. The requests are owned here, not by libsecret: a lookup whose prompt nobody
// answers is never called back, so what it holds is freed when the store ends. Store thread only.
class SecretServiceStore::InFlight {
public:
    struct Entry {
        virtual ~Entry() = default;
        InFlight* table = nullptr;
    };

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

    // (service, account) of the items whose unlock prompt is open, with a lookup waiting on it.
    std::set<std::pair<std::string, std::string>> prompts_open;

private:
    std::unordered_map<Entry*, std::unique_ptr<Entry>> entries_;
};

namespace {

using InFlight = SecretServiceStore::InFlight;

// One call of the store: the caller's answer, given once, and the stage the call is at. Each
// request to libsecret is a stage with its own cancellable and its own deadline; when the deadline
// passes first, the stage ends at once with its time-out handler, whether libsecret calls back
// later or never (the request cancelled, or left to finish on its own). Lives on the store's
// thread, shared by its requests in flight.
template <class Answer>
class SecretCall : public std::enable_shared_from_this<SecretCall<Answer>> {
public:
    // What a request hands libsecret as user data.
    struct Request final : InFlight::Entry {
        std::shared_ptr<SecretCall> call;
        unsigned stage = 0;
    };

    SecretCall(InFlight& in_flight, SecretStoreLimits limits, std::string service,
               std::string account, std::move_only_function<void(Answer)> done)
        : in_flight(in_flight),
          limits(limits),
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
        return !answered_ && request.stage == stage_;
    }

    void answer(Answer value) {
        if (answered_) return;
        answered_ = true;
        stop_clock();
        done_(std::move(value));
    }

    InFlight& in_flight;
    const SecretStoreLimits limits;
    const std::string service;
    const std::string account;
    GObjectPtr<GCancellable> cancellable;
    // A read's lookup that was cut off by its time-out (or not made, an unlock prompt of the item
    // being open already): its text, which the search after it may give as the answer.
    std::optional<std::string> lookup_failure;
    // The read's lookup was left waiting on an open unlock prompt.
    bool left_prompt_open = false;
    // A store's secret and label, kept from the check of the default keyring to the store; the
    // secret is wiped when the call goes.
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

// The answer of the search below, `lookup_failure` the text of a lookup cut off by its time-out.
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

// Whether the item is there, asked with a search that never unlocks (and so never prompts), under
// its own limit. It follows a lookup that found no unlocked secret, which happens when the item is
// absent and also when its keyring stayed locked (the unlock prompt dismissed, or no prompter at
// all); and a lookup cut off by its time-out (`lookup_failure` its text): an unlock prompt still
// open, or a service that answers nothing. A living service that holds the item answers the search
// either way, and the item is then locked: not absent, and not a reason to give the store up. After
// a time-out, a search that fails, finds nothing or goes unanswered leaves the lookup's failure.
void search_without_unlocking(const std::shared_ptr<GetCall>& call,
                              std::optional<std::string> lookup_failure) {
    GetCall* const raw = call.get();
    call->lookup_failure = std::move(lookup_failure);
    GetCall::Request* request = call->next_stage(call->limits.unprompted, [raw] {
        raw->answer(
            credential_error(platform::CredentialError::Kind::Unavailable,
                             raw->lookup_failure.value_or(timeout_text(raw->limits.unprompted))));
    });
    secret_password_search(
        credential_schema(), SECRET_SEARCH_ALL, call->cancellable.get(),
        [](GObject*, GAsyncResult* result, gpointer data) {
            auto request = InFlight::release<GetCall::Request>(data);
            GError* raw_error = nullptr;
            GList* found = secret_password_search_finish(result, &raw_error);
            GErrorPtr error(raw_error);
            const bool exists = found != nullptr;
            g_list_free_full(found, g_object_unref);
            GetCall& call = *request->call;
            if (!call.is_current(*request)) return;
            call.answer(search_answer(call.lookup_failure, error.get(), exists));
        },
        request, "service", call->service.c_str(), "account", call->account.c_str(), nullptr);
}

// The item's (service, account).
std::pair<std::string, std::string> item_of(const GetCall& call) {
    return {call.service, call.account};
}

// The lookup, which unlocks the item's keyring when it must: the keyring may show its password
// prompt. When the limit passes first the prompt is left open for the user (cancelling would
// dismiss it, and gnome-keyring 42 may end on a prompt dismissed while it waits for the password)
// and the read goes on to the search; while the prompt stays open, further reads of the item make
// no other prompt and only search. The lookup's late answer ends that.
void lookup(const std::shared_ptr<GetCall>& call) {
    GetCall* const raw = call.get();
    if (call->in_flight.prompts_open.contains(item_of(*call))) {
        search_without_unlocking(call,
                                 "credential store: the unlock prompt of the item's keyring "
                                 "is still waiting for its password");
        return;
    }
    GetCall::Request* request = call->next_stage(
        call->limits.call,
        [raw] {
            raw->left_prompt_open = true;
            raw->in_flight.prompts_open.insert(item_of(*raw));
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
            if (call.left_prompt_open) call.in_flight.prompts_open.erase(item_of(call));
            if (!call.is_current(*request)) {
                if (value) std::fill(value->begin(), value->end(), '\0');
                return;
            }
            if (error) {
                call.answer(credential_error(platform::CredentialError::Kind::Unavailable,
                                             error_of(error.get())));
            } else if (!value) {
                search_without_unlocking(request->call, std::nullopt);
            } else {
                call.answer(std::move(value));
            }
        },
        request, "service", call->service.c_str(), "account", call->account.c_str(), nullptr);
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
// dismiss it), and the user's answer completes the store later, unobserved.
void store_item(const std::shared_ptr<StatusCall>& call, const std::string& collection_path) {
    StatusCall::Request* request =
        status_stage(call, call->limits.call, StatusCall::OnTimeout::Leave);
    secret_password_store(
        credential_schema(), collection_path.c_str(), call->label.c_str(), call->secret.c_str(),
        call->cancellable.get(),
        [](GObject*, GAsyncResult* result, gpointer data) {
            auto request = InFlight::release<StatusCall::Request>(data);
            GError* raw_error = nullptr;
            const gboolean stored = secret_password_store_finish(result, &raw_error);
            GErrorPtr error(raw_error);
            StatusCall& call = *request->call;
            if (!call.is_current(*request)) return;
            call.answer(stored ? Status{} : fail(error_of(error.get())));
        },
        request, "service", call->service.c_str(), "account", call->account.c_str(), nullptr);
    // libsecret holds its own copy from here on; the call's is wiped at once.
    std::fill(call->secret.begin(), call->secret.end(), '\0');
    call->secret.clear();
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
    thread_ = std::thread([this] {
        // Async calls finish on the thread-default context of the thread that started them.
        g_main_context_push_thread_default(context_);
        g_main_loop_run(loop_);
        g_main_context_pop_thread_default(context_);
    });
}

SecretServiceStore::~SecretServiceStore() {
    g_main_loop_quit(loop_);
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
        lookup(std::make_shared<GetCall>(*in_flight_, limits_, std::move(service),
                                         std::move(account), std::move(done)));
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
