/*
 * A body handed from a writer to one reader in pieces, with a bounded queue between them: add
 * passes each piece on or queues it and answers Full once held bytes reach kHeldBytes, next gives
 * the reader a piece, the end or an error, and when_wanted lets a full writer wait until the queue
 * drains. stop and fail end the body for both sides: queued pieces are dropped, a waiting reader
 * gets an error, and waiting writers hear false. Each method decides under the mutex and runs
 * callbacks only after releasing it, so a callback may call back into the body.
 */
#include "runtime/raw_body.h"

#include <utility>

namespace tavro::platform {
namespace {

constexpr std::string_view kStoppedText = "the body was no longer wanted";
constexpr std::string_view kTooLongText = "the body is longer than its announced length";

}  // namespace

// The size is the bytes' own length, so the single add cannot run past it and no Writer is needed.
std::shared_ptr<RawBody> RawBody::whole(Bytes bytes) {
    auto body = std::make_shared<RawBody>(bytes.size());
    (void)body->add(std::move(bytes));  // a body of its own size is always taken whole
    return body;
}

std::pair<std::shared_ptr<RawBody>, RawBody::Writer> RawBody::coming(std::size_t size) {
    auto body = std::make_shared<RawBody>(size);
    return {body, Writer(body)};
}

// Called under the lock: a stopped or failed body releases every waiting writer with false, a
// queue back under kHeldBytes releases them with true, and otherwise they keep waiting; the caller
// runs them after unlocking.
std::pair<std::vector<RawBody::Waker>, bool> RawBody::due_wakers_locked() {
    if (stopped_ || failure_) return {std::exchange(wakers_, {}), false};
    if (held_ < kHeldBytes) return {std::exchange(wakers_, {}), true};
    return {};
}

namespace {

void wake_all(std::pair<std::vector<RawBody::Waker>, bool> due) {
    for (auto& wake : due.first) wake(due.second);
}

}  // namespace

void RawBody::next(Taker take) {
    std::optional<Piece> piece;
    std::pair<std::vector<Waker>, bool> wake;
    {
        std::lock_guard lock(mutex_);
        // An error outranks everything else: once failed or stopped, queued pieces are gone and
        // every later call answers the error.
        if (failure_) {
            piece = tavro::fail(*failure_);
        } else if (stopped_) {
            piece = tavro::fail(std::string(kStoppedText));
        } else if (!pieces_.empty()) {
            Bytes front = std::move(pieces_.front());
            pieces_.pop_front();
            // Taking a piece lowers held_, which may bring it under kHeldBytes and wake waiting
            // writers, after the reader has its piece.
            held_ -= front.size();
            piece = std::optional<Bytes>(std::move(front));
            wake = due_wakers_locked();
        } else if (received_ == size_) {
            piece = std::optional<Bytes>();
        } else {
            // Nothing yet: the reader waits here, and the next add hands its piece straight to it,
            // while stop or fail hands it the error.
            taker_ = std::move(take);
            return;
        }
    }
    take(std::move(*piece));
    wake_all(std::move(wake));
}

void RawBody::stop() {
    Taker take;
    std::pair<std::vector<Waker>, bool> wake;
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        pieces_.clear();
        held_ = 0;
        take = std::exchange(taker_, nullptr);
        wake = due_wakers_locked();
    }
    if (take) take(tavro::fail(std::string(kStoppedText)));
    wake_all(std::move(wake));
}

RawBody::Added RawBody::add(Bytes piece) {
    Taker take;
    std::pair<std::vector<Waker>, bool> wake;
    Added added = Added::More;
    {
        std::lock_guard lock(mutex_);
        if (closed_locked()) return Added::Refused;
        // Compared with what remains, so nothing can overflow: with size 10 and 8 received, a
        // 3-byte piece is over the 2 left and fails the whole body.
        if (piece.size() > size_ - received_) {
            failure_ = std::string(kTooLongText);
            pieces_.clear();
            held_ = 0;
            take = std::exchange(taker_, nullptr);
            wake = due_wakers_locked();
            added = Added::Refused;
        } else if (!piece.empty()) {
            received_ += piece.size();
            take = std::exchange(taker_, nullptr);
            // A waiting reader gets the piece directly, so it never counts toward held_.
            if (!take) {
                held_ += piece.size();
                pieces_.push_back(std::move(piece));
            }
            // Full tells the writer to wait in when_wanted; an empty piece changes nothing and
            // answers More.
            added = held_ < kHeldBytes ? Added::More : Added::Full;
        }
    }
    if (take) {
        if (added == Added::Refused) {
            take(tavro::fail(std::string(kTooLongText)));
        } else {
            take(std::optional<Bytes>(std::move(piece)));
        }
    }
    wake_all(std::move(wake));
    return added;
}

void RawBody::fail(std::string why) {
    Taker take;
    std::pair<std::vector<Waker>, bool> wake;
    {
        std::lock_guard lock(mutex_);
        // Once closed_locked() holds, the failure is ignored and no callback runs.
        if (closed_locked()) return;
        failure_ = why;
        pieces_.clear();
        held_ = 0;
        take = std::exchange(taker_, nullptr);
        wake = due_wakers_locked();
    }
    if (take) take(tavro::fail(std::move(why)));
    wake_all(std::move(wake));
}

void RawBody::when_wanted(Waker wake) {
    bool wanted = false;
    {
        std::lock_guard lock(mutex_);
        // A writer waits only while the body is open and the queue is full; otherwise it is
        // answered at once, true exactly when the body is still open.
        if (!closed_locked() && held_ >= kHeldBytes) {
            wakers_.push_back(std::move(wake));
            return;
        }
        wanted = !closed_locked();
    }
    wake(wanted);
}

}  // namespace tavro::platform
