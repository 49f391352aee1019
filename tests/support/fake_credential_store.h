// A credential store for tests of the code that uses one: secrets in memory, faults injected per
// operation, a store that gives back another text than it was given, stores left unfinished after
// their time-out (as one whose unlock prompt waits for the user), and answers that come late from a
// thread of their own (as the Secret Service's do), so callers really overlap.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/platform_system.h"

namespace tavro::testing {

class FakeCredentialStore final : public platform::CredentialStore {
public:
    ~FakeCredentialStore() override {
        std::vector<std::thread> answering;
        {
            std::lock_guard lock(mutex_);
            answering.swap(answering_);
        }
        for (auto& thread : answering) thread.join();
    }

    // Every later get / set fails with the text (nullopt: works again).
    void fail_gets(std::optional<std::string> error) {
        locked([&] {
            get_error_ = std::move(error);
            get_error_kind_ = platform::CredentialError::Kind::Unavailable;
        });
    }
    // Every later get of a secret that exists fails with the text, as one whose keyring stays
    // locked does (nullopt: unlocked again).
    void lock_gets(std::optional<std::string> error) {
        locked([&] {
            get_error_ = std::move(error);
            get_error_kind_ = platform::CredentialError::Kind::Locked;
        });
    }
    void fail_sets(std::optional<std::string> error) {
        locked([&] { set_error_ = std::move(error); });
    }
    // Every later set answers with a time-out (the text) and stays unfinished, as one whose unlock
    // prompt nobody has answered yet: `unfinished_store` gives its secret until `finish_sets`.
    void leave_sets_unfinished(std::optional<std::string> timeout_text) {
        locked([&] { unfinished_error_ = std::move(timeout_text); });
    }
    // The unfinished sets end: the last one's secret becomes the item's (the user answered the
    // prompt) or is dropped (they dismissed it). Later sets finish at once again.
    void finish_sets(bool land) {
        locked([&] {
            for (auto& [account, secret] : unfinished_) {
                if (land) secrets_[account] = secret;
            }
            unfinished_.clear();
            unfinished_error_.reset();
        });
    }
    [[nodiscard]] std::optional<std::string> unfinished_store(
        std::string_view, std::string_view account) const override {
        std::lock_guard lock(mutex_);
        auto found = unfinished_.find(std::string(account));
        if (found == unfinished_.end()) return std::nullopt;
        return found->second;
    }
    // Every get of a secret that exists answers this text instead (a store that does not read back
    // what it was given).
    void read_back_as(std::optional<std::string> text) {
        locked([&] { read_back_ = std::move(text); });
    }
    // Answers arrive this late, from a thread of their own.
    void answer_after(std::chrono::milliseconds delay) {
        locked([&] { delay_ = delay; });
    }

    void put(std::string_view account, std::string secret) {
        locked([&] { secrets_[std::string(account)] = std::move(secret); });
    }
    [[nodiscard]] std::optional<std::string> peek(std::string_view account) const {
        std::lock_guard lock(mutex_);
        auto found = secrets_.find(std::string(account));
        if (found == secrets_.end()) return std::nullopt;
        return found->second;
    }
    [[nodiscard]] int sets() const {
        std::lock_guard lock(mutex_);
        return sets_;
    }
    // The texts the sets were given, failed ones included.
    [[nodiscard]] std::vector<std::string> set_texts() const {
        std::lock_guard lock(mutex_);
        return set_texts_;
    }
    [[nodiscard]] int gets() const {
        std::lock_guard lock(mutex_);
        return gets_;
    }
    // The service names the calls used.
    [[nodiscard]] std::vector<std::string> services() const {
        std::lock_guard lock(mutex_);
        return services_;
    }

    void get(std::string_view service, std::string_view account,
             std::move_only_function<void(GetAnswer)> done) override {
        GetAnswer answer;
        {
            std::lock_guard lock(mutex_);
            ++gets_;
            services_.emplace_back(service);
            auto found = secrets_.find(std::string(account));
            const bool locked_away = get_error_kind_ == platform::CredentialError::Kind::Locked;
            if (get_error_ && (!locked_away || found != secrets_.end())) {
                answer = std::unexpected(platform::CredentialError{get_error_kind_, *get_error_});
            } else {
                if (found == secrets_.end()) {
                    answer = std::optional<std::string>();
                } else {
                    answer = std::optional<std::string>(read_back_ ? *read_back_ : found->second);
                }
            }
        }
        deliver(std::move(done), std::move(answer));
    }

    void set(std::string_view service, std::string_view account, std::string_view secret,
             std::move_only_function<void(Status)> done) override {
        Status status;
        {
            std::lock_guard lock(mutex_);
            ++sets_;
            services_.emplace_back(service);
            set_texts_.emplace_back(secret);
            if (set_error_) {
                status = fail(*set_error_);
            } else if (unfinished_error_) {
                status = fail(*unfinished_error_);
                unfinished_[std::string(account)] = std::string(secret);
            } else {
                secrets_[std::string(account)] = std::string(secret);
            }
        }
        deliver(std::move(done), std::move(status));
    }

    void remove(std::string_view service, std::string_view account,
                std::move_only_function<void(Status)> done) override {
        {
            std::lock_guard lock(mutex_);
            services_.emplace_back(service);
            secrets_.erase(std::string(account));
        }
        deliver(std::move(done), Status{});
    }

private:
    template <class F>
    void locked(F&& change) {
        std::lock_guard lock(mutex_);
        change();
    }

    template <class Answer>
    void deliver(std::move_only_function<void(Answer)> done, Answer answer) {
        std::chrono::milliseconds delay;
        {
            std::lock_guard lock(mutex_);
            delay = delay_;
        }
        if (delay.count() == 0) {
            done(std::move(answer));
            return;
        }
        std::thread late([delay, done = std::move(done), answer = std::move(answer)]() mutable {
            std::this_thread::sleep_for(delay);
            done(std::move(answer));
        });
        std::lock_guard lock(mutex_);
        answering_.push_back(std::move(late));
    }

    mutable std::mutex mutex_;
    std::map<std::string, std::string> secrets_;
    std::optional<std::string> get_error_;
    platform::CredentialError::Kind get_error_kind_ = platform::CredentialError::Kind::Unavailable;
    std::optional<std::string> set_error_;
    std::optional<std::string> read_back_;
    std::optional<std::string> unfinished_error_;
    std::map<std::string, std::string> unfinished_;
    std::chrono::milliseconds delay_{0};
    int sets_ = 0;
    std::vector<std::string> set_texts_;
    int gets_ = 0;
    std::vector<std::string> services_;
    std::vector<std::thread> answering_;
};

}  // namespace tavro::testing
