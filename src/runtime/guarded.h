// A value behind a mutex whose lock is poisoned for good when a holder fails inside.
//
// `Guarded<T>` owns a `T` and an std::mutex. `lock()` answers a guard through which the value is
// reached, or `LockPoisoned` when an earlier holder left by an exception: its work may have been
// cut in half, so nobody may trust the value again for the rest of the process. Each user turns
// `LockPoisoned` into its own text ("poisoned lock: another task failed inside", "ws: state
// poisoned", ...); `kPoisonedLockText` is the common one.
//
// The guard notices the failure by comparing std::uncaught_exceptions() at construction and
// destruction, so it must be destroyed in the scope that made it (never moved into a coroutine
// frame that outlives an exception of another frame). Hold it only for short copies and swaps,
// never across an await.
//
// Thread-safety: any thread may call lock()/try_lock(); the value is reached only through a guard.
#pragma once

#include <exception>
#include <expected>
#include <mutex>
#include <utility>

namespace tavro {

inline constexpr const char* kPoisonedLockText = "poisoned lock: another task failed inside";

// The error of a poisoned lock: a tag, so that each caller answers its own text.
struct LockPoisoned {};

template <class T>
class Guarded;

template <class T>
class GuardedLock {
public:
    GuardedLock(const GuardedLock&) = delete;
    GuardedLock& operator=(const GuardedLock&) = delete;
    GuardedLock(GuardedLock&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), exceptions_(other.exceptions_) {}
    GuardedLock& operator=(GuardedLock&&) = delete;

    ~GuardedLock() {
        if (owner_ == nullptr) return;
        if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
        owner_->mutex_.unlock();
    }

    T& operator*() const { return owner_->value_; }
    // Marks the lock poisoned without an exception, for a holder that failed in another way.
    void poison() const { owner_->poisoned_ = true; }
    T* operator->() const { return &owner_->value_; }

private:
    friend class Guarded<T>;
    explicit GuardedLock(Guarded<T>& owner)
        : owner_(&owner), exceptions_(std::uncaught_exceptions()) {}

    Guarded<T>* owner_;
    int exceptions_;
};

template <class T>
class Guarded {
public:
    template <class... Args>
    explicit Guarded(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}
    Guarded() requires std::is_default_constructible_v<T>
    = default;

    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    // Blocks until the mutex is free. A poisoned lock is released again before the error is
    // answered.
    [[nodiscard]] std::expected<GuardedLock<T>, LockPoisoned> lock() {
        mutex_.lock();
        if (poisoned_) {
            mutex_.unlock();
            return std::unexpected(LockPoisoned{});
        }
        return GuardedLock<T>(*this);
    }

    [[nodiscard]] bool is_poisoned() const {
        std::lock_guard lock(mutex_);
        return poisoned_;
    }

private:
    friend class GuardedLock<T>;

    mutable std::mutex mutex_;
    bool poisoned_ = false;
    T value_{};
};

}  // namespace tavro
