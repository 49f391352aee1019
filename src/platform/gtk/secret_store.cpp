#include "platform/gtk/secret_store.h"

#include <libsecret/secret.h>

#include <memory>
#include <string>
#include <utility>

#include "platform/gtk/compat.h"

namespace tavro::gtk {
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

std::string timeout_text() {
    return "credential store: no answer within " + std::to_string(kSecretCallTimeout.count()) +
           " s (a locked keyring may be waiting for its password)";
}

// One call in flight: its cancellable, its deadline and its answer. Lives on the store's thread.
template <class Answer>
class SecretCall {
public:
    SecretCall(std::string service, std::string account, std::move_only_function<void(Answer)> done)
        : service(std::move(service)),
          account(std::move(account)),
          done_(std::move(done)),
          cancellable(g_cancellable_new()) {
        timeout_ = g_timeout_source_new_seconds(static_cast<guint>(kSecretCallTimeout.count()));
        g_source_set_callback(
            timeout_,
            [](gpointer self) -> gboolean {
                auto* call = static_cast<SecretCall*>(self);
                call->timed_out_ = true;
                g_cancellable_cancel(call->cancellable.get());
                return G_SOURCE_REMOVE;
            },
            this, nullptr);
        g_source_attach(timeout_, g_main_context_get_thread_default());
    }
    ~SecretCall() {
        g_source_destroy(timeout_);
        g_source_unref(timeout_);
    }

    // The error of a finished call, worded for the page.
    std::string error_of(const GError* error) const {
        if (timed_out_) return timeout_text();
        return with_context("credential store", error_text(error));
    }

    void answer(Answer value) { done_(std::move(value)); }

    std::string service;
    std::string account;

private:
    std::move_only_function<void(Answer)> done_;
    GSource* timeout_ = nullptr;
    bool timed_out_ = false;

public:
    GObjectPtr<GCancellable> cancellable;
};

using GetCall = SecretCall<platform::CredentialStore::GetAnswer>;
using StatusCall = SecretCall<Status>;

std::unexpected<platform::CredentialError> credential_error(platform::CredentialError::Kind kind,
                                                            std::string message) {
    return std::unexpected(platform::CredentialError{kind, std::move(message)});
}

// A lookup that finds no unlocked secret answers none without an error, also when the item is
// there but its keyring stayed locked (the unlock prompt dismissed, or no prompter at all). A
// search that does not unlock tells the two apart: an item it finds is locked, not absent.
void tell_absent_from_locked(std::unique_ptr<GetCall> call) {
    GetCall* pending = call.release();
    secret_password_search(
        credential_schema(), SECRET_SEARCH_ALL, pending->cancellable.get(),
        [](GObject*, GAsyncResult* result, gpointer data) {
            std::unique_ptr<GetCall> call(static_cast<GetCall*>(data));
            GError* raw_error = nullptr;
            GList* found = secret_password_search_finish(result, &raw_error);
            GErrorPtr error(raw_error);
            const bool exists = found != nullptr;
            g_list_free_full(found, g_object_unref);
            if (error) {
                call->answer(credential_error(platform::CredentialError::Kind::Unavailable,
                                              call->error_of(error.get())));
            } else if (exists) {
                call->answer(credential_error(
                    platform::CredentialError::Kind::Locked,
                    "credential store: the item is in a locked keyring that was not unlocked"));
            } else {
                call->answer(std::optional<std::string>());
            }
        },
        pending, "service", pending->service.c_str(), "account", pending->account.c_str(), nullptr);
}

}  // namespace

SecretServiceStore::SecretServiceStore()
    : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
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
    submit([service = std::string(service), account = std::string(account),
            done = std::move(done)]() mutable {
        auto* call = new GetCall(std::move(service), std::move(account), std::move(done));
        secret_password_lookup(
            credential_schema(), call->cancellable.get(),
            [](GObject*, GAsyncResult* result, gpointer data) {
                std::unique_ptr<GetCall> call(static_cast<GetCall*>(data));
                GError* raw_error = nullptr;
                gchar* secret = secret_password_lookup_finish(result, &raw_error);
                GErrorPtr error(raw_error);
                if (error) {
                    call->answer(credential_error(platform::CredentialError::Kind::Unavailable,
                                                  call->error_of(error.get())));
                } else if (secret == nullptr) {
                    tell_absent_from_locked(std::move(call));
                } else {
                    std::string value(secret);
                    secret_password_free(secret);
                    call->answer(std::optional<std::string>(std::move(value)));
                }
            },
            call, "service", call->service.c_str(), "account", call->account.c_str(), nullptr);
    });
}

void SecretServiceStore::set(std::string_view service, std::string_view account,
                             std::string_view secret, std::move_only_function<void(Status)> done) {
    submit([service = std::string(service), account = std::string(account),
            secret = std::string(secret), done = std::move(done)]() mutable {
        auto* call = new StatusCall(std::move(service), std::move(account), std::move(done));
        const std::string label = call->service + " " + call->account;
        secret_password_store(
            credential_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(),
            call->cancellable.get(),
            [](GObject*, GAsyncResult* result, gpointer data) {
                std::unique_ptr<StatusCall> call(static_cast<StatusCall*>(data));
                GError* raw_error = nullptr;
                const gboolean stored = secret_password_store_finish(result, &raw_error);
                GErrorPtr error(raw_error);
                if (!stored) {
                    call->answer(fail(call->error_of(error.get())));
                } else {
                    call->answer(Status{});
                }
            },
            call, "service", call->service.c_str(), "account", call->account.c_str(), nullptr);
        // The secret's copy is wiped before its memory goes back.
        std::fill(secret.begin(), secret.end(), '\0');
    });
}

void SecretServiceStore::remove(std::string_view service, std::string_view account,
                                std::move_only_function<void(Status)> done) {
    submit([service = std::string(service), account = std::string(account),
            done = std::move(done)]() mutable {
        auto* call = new StatusCall(std::move(service), std::move(account), std::move(done));
        secret_password_clear(
            credential_schema(), call->cancellable.get(),
            [](GObject*, GAsyncResult* result, gpointer data) {
                std::unique_ptr<StatusCall> call(static_cast<StatusCall*>(data));
                GError* raw_error = nullptr;
                // "Nothing to clear" is a success too; only the error says something went wrong.
                (void)secret_password_clear_finish(result, &raw_error);  // the error tells
                GErrorPtr error(raw_error);
                // FALSE without an error: there was nothing to remove, which succeeds.
                if (error) {
                    call->answer(fail(call->error_of(error.get())));
                } else {
                    call->answer(Status{});
                }
            },
            call, "service", call->service.c_str(), "account", call->account.c_str(), nullptr);
    });
}

}  // namespace tavro::gtk
