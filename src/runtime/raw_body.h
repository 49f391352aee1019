// The raw body of a page's call, on its way in pieces.
//
// A page may send a body of hundreds of megabytes. The platform hands the call on as soon as it
// knows the body's size, and adds each piece as the page sends it; the command takes the pieces,
// on its own thread, as they come (save_file writes each as it comes; cloud_api_bytes puts its
// few megabytes together). So no thread holds the whole body on the way, and the window's thread
// only ever copies one piece at a time.
//
// The body holds at most kHeldBytes that its reader has not taken. Past that, `add` says so and
// the writer waits (`when_wanted`) before it takes more from the page: a command that reads slowly
// (one that shows a dialog first, a slow disk) holds the page back instead of growing the
// program's memory.
//
// The writer ends nothing itself: once it has added `size()` bytes the body is whole, and the
// reader is told the end after the last piece. A writer that adds more than that, or cannot go on
// (the page is gone), fails the body: the reader is told why in place of the next piece. A reader
// that wants no more (the command has answered without the rest) stops the body: what it held is
// let go, and the writer is refused from then on.
//
// Thread-safety: any thread. One reader asks for one piece at a time; the writer adds one piece at
// a time. The callbacks run without the body's lock held, on the thread that makes them ready.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/errors.h"

namespace tavro::platform {

class RawBody {
public:
    using Bytes = std::vector<std::uint8_t>;
    // The next piece; nullopt at the end of the body; an error when the body will not come whole.
    using Piece = Result<std::optional<Bytes>>;
    using Taker = std::move_only_function<void(Piece)>;
    // Told whether the body wants more (true) or never will (false).
    using Waker = std::move_only_function<void(bool)>;

    // What the body holds unread before the writer is asked to wait.
    static constexpr std::size_t kHeldBytes = 4u * 1024 * 1024;

    class Writer;

    // A body whose bytes are all here.
    [[nodiscard]] static std::shared_ptr<RawBody> whole(Bytes bytes);
    // A body of `size` bytes still to come, and its writer's end.
    [[nodiscard]] static std::pair<std::shared_ptr<RawBody>, Writer> coming(std::size_t size);

    // Use whole() or coming().
    explicit RawBody(std::size_t size) : size_(size) {}
    RawBody(const RawBody&) = delete;
    RawBody& operator=(const RawBody&) = delete;

    // The body's length, known before its first byte.
    [[nodiscard]] std::size_t size() const { return size_; }

    // --- The reader ---
    // `take` runs once with the next piece: at once when there is one, else when the writer adds
    // it (on the writer's thread). Ask again only after `take` has run.
    void next(Taker take);
    // The reader wants nothing more: what the body holds is let go, later pieces are refused, and
    // a writer waiting to be wanted is told no.
    void stop();

    // --- The writer ---
    enum class Added : std::uint8_t {
        More,     // taken; add the next one
        Full,     // taken; wait for when_wanted before the next one
        Refused,  // not taken: the body is stopped, failed or whole
    };
    Added add(Bytes piece);
    // The body will not come whole: the reader is told `why` instead of the next piece.
    void fail(std::string why);
    // `wake` runs once: with true when the body holds less than kHeldBytes unread again (at once
    // when it already does), with false when it will take nothing more (stopped, failed, whole).
    // A writer with several pieces on their way may wait for each; all are woken together.
    void when_wanted(Waker wake);

private:
    [[nodiscard]] bool closed_locked() const { return stopped_ || failure_ || received_ == size_; }
    // The wakers to call now, and what to tell them; none while their moment has not come.
    [[nodiscard]] std::pair<std::vector<Waker>, bool> due_wakers_locked();

    const std::size_t size_;
    std::mutex mutex_;
    std::deque<Bytes> pieces_;
    std::size_t held_ = 0;
    std::size_t received_ = 0;
    bool stopped_ = false;
    std::optional<std::string> failure_;
    Taker taker_;
    std::vector<Waker> wakers_;
};

// The writer's end of a coming body: a writer that goes before the body is whole fails it, so its
// reader never waits for pieces no one will add.
class RawBody::Writer {
public:
    Writer() = default;
    explicit Writer(std::shared_ptr<RawBody> body) : body_(std::move(body)) {}
    Writer(Writer&&) noexcept = default;
    Writer& operator=(Writer&& other) noexcept {
        if (this != &other) {
            end();
            body_ = std::move(other.body_);
        }
        return *this;
    }
    ~Writer() { end(); }

    [[nodiscard]] explicit operator bool() const { return body_ != nullptr; }
    [[nodiscard]] RawBody& body() const { return *body_; }

private:
    void end() {
        if (body_) body_->fail("the page stopped sending the body");
    }

    std::shared_ptr<RawBody> body_;
};

}  // namespace tavro::platform
