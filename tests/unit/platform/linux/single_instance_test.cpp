// The single-instance guard with real files, locks and sockets in private temporary folders.
#include "platform/linux/single_instance.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace tavro::platform_linux {
namespace {

using tavro::testing::TempDir;

std::vector<std::uint8_t> bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

std::string u32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
            static_cast<char>(v)};
}

std::string frame_with_body(const std::string& body, char version = '\x01') {
    return std::string("TVSI", 4) + version + u32(static_cast<std::uint32_t>(body.size())) + body;
}

std::string field(std::string_view key, std::string_view value) {
    return u32(static_cast<std::uint32_t>(key.size())) + std::string(key) +
           u32(static_cast<std::uint32_t>(value.size())) + std::string(value);
}

// A message with no argument and the working directory "/", then `fields` (version 2).
std::string frame_with_fields(std::uint32_t count, const std::string& fields) {
    return frame_with_body(u32(0) + u32(1) + "/" + u32(count) + fields, '\x02');
}

TEST(InstanceMessageWire, RoundTripsArgumentsAndTokenAsBytes) {
    const InstanceMessage messages[] = {
        {{"/usr/bin/tavro", "tavro://docs/?id=spc_a"}, "/home/u"},
        {{}, ""},
        {{"tavro", std::string("\xff\x00 bytes", 8), ""}, std::string("/tmp/\xc3(", 7)},
        {{"tavro", "tavro://docs?id=abc"}, "/", "gio-launch-7_TIME12345"},
        {{}, "", std::string("\x00\x01", 2)},
    };
    for (const auto& message : messages) {
        const std::string frame = encode_instance_message(message);
        // Without a field the first version is written, which every primary reads.
        EXPECT_EQ(frame[4], message.activation_token.empty() ? '\x01' : '\x02');
        auto decoded = decode_instance_message(bytes_of(frame));
        ASSERT_TRUE(decoded.has_value()) << decoded.error();
        EXPECT_EQ(*decoded, message);
    }
}

TEST(InstanceMessageWire, SkipsFieldsItDoesNotKnow) {
    auto decoded = decode_instance_message(bytes_of(frame_with_fields(
        3, field("added-later", "x") + field("activation-token", "tok") + field("", ""))));
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(decoded->activation_token, "tok");
    EXPECT_EQ(decoded->working_directory, "/");
}

TEST(InstanceMessageWire, RefusesMalformedFrames) {
    const std::string good = encode_instance_message({{"a", "b"}, "/"});
    struct Case {
        const char* name;
        std::string frame;
    };
    const Case cases[] = {
        {"short header", good.substr(0, 7)},
        {"bad magic", "XXXX" + good.substr(4)},
        {"version 0", std::string("TVSI\x00", 5) + good.substr(5)},
        {"version 3", std::string("TVSI\x03", 5) + good.substr(5)},
        {"fields in the first version", frame_with_body(u32(0) + u32(0) + u32(0))},
        {"second version without a field count", frame_with_body(u32(0) + u32(0), '\x02')},
        {"field count without fields", frame_with_fields(2, field("a", "b"))},
        {"too many fields", frame_with_fields(kMaxInstanceFields + 1, "")},
        {"field value cut short", frame_with_fields(1, u32(1) + "a" + u32(9) + "abc")},
        {"token given twice",
         frame_with_fields(2, field("activation-token", "a") + field("activation-token", "b"))},
        {"length larger than the frame", good.substr(0, good.size() - 1)},
        {"bytes after the frame", good + "z"},
        {"bytes after the message", frame_with_body(u32(0) + u32(0) + "x")},
        {"argument cut short", frame_with_body(u32(1) + u32(10) + "abc")},
        {"count without arguments", frame_with_body(u32(3))},
        {"too many arguments", frame_with_body(u32(kMaxInstanceArguments + 1))},
        {"no working directory", frame_with_body(u32(0))},
        {"too large", frame_with_body(std::string(kMaxInstanceMessageBytes, 'a'))},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(decode_instance_message(bytes_of(c.frame)).has_value()) << c.name;
    }
}

class InstancePathsTest : public ::testing::Test {
protected:
    // A name of our own, so the fallback folder under /tmp is this test's alone.
    std::string app_id_ = "test.tavro.paths." + std::to_string(::getpid());
    std::filesystem::path fallback_ =
        std::filesystem::path("/tmp") / (app_id_ + "-" + std::to_string(::geteuid()));

    void TearDown() override {
        std::error_code ignored;
        std::filesystem::permissions(fallback_, std::filesystem::perms::owner_all, ignored);
        std::filesystem::remove_all(fallback_, ignored);
    }
};

TEST_F(InstancePathsTest, UsesAPrivateRuntimeFolder) {
    TempDir runtime;  // mkdtemp makes it 0700
    auto paths = instance_paths(app_id_, runtime.path().string(), ::geteuid());
    ASSERT_TRUE(paths.has_value()) << paths.error();
    EXPECT_EQ(paths->folder, runtime.path());
    EXPECT_EQ(paths->socket, runtime.path() / (app_id_ + ".sock"));
    EXPECT_EQ(paths->lock, runtime.path() / (app_id_ + ".lock"));
}

TEST_F(InstancePathsTest, FallsBackToAPrivateTmpFolderWhenTheRuntimeFolderIsNotUsable) {
    TempDir open_folder;
    ::chmod(open_folder.path().c_str(), 0755);
    const std::optional<std::string> runtime_dirs[] = {
        std::nullopt,         "", "relative/dir", "/no/such/dir", open_folder.path().string(),
        std::string(200, 'x')};
    for (const auto& runtime_dir : runtime_dirs) {
        auto paths = instance_paths(app_id_, runtime_dir, ::geteuid());
        ASSERT_TRUE(paths.has_value()) << paths.error();
        EXPECT_EQ(paths->folder, fallback_) << runtime_dir.value_or("(unset)");
        struct stat info {};
        ASSERT_EQ(::lstat(fallback_.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u);
    }
}

TEST_F(InstancePathsTest, RefusesAFallbackFolderOthersMayEnter) {
    ASSERT_EQ(::mkdir(fallback_.c_str(), 0777), 0);
    ::chmod(fallback_.c_str(), 0777);
    auto paths = instance_paths(app_id_, std::nullopt, ::geteuid());
    ASSERT_FALSE(paths.has_value());
    EXPECT_NE(paths.error().find("is not a private folder of this user"), std::string::npos);
}

TEST_F(InstancePathsTest, RefusesAFallbackThatIsASymlink) {
    TempDir target;
    std::filesystem::create_directory_symlink(target.path(), fallback_);
    EXPECT_FALSE(instance_paths(app_id_, std::nullopt, ::geteuid()).has_value());
}

// Collects what the primary receives.
class Inbox {
public:
    // The handler of a primary that takes every launch at once.
    InstanceGuard::OnMessage taker() {
        return [this](InstanceMessage message, HandOff hand_off) {
            if (std::move(hand_off).take()) put(std::move(message));
        };
    }

    void put(InstanceMessage message) {
        std::lock_guard lock(mutex_);
        messages_.push_back(std::move(message));
        changed_.notify_all();
    }
    std::vector<InstanceMessage> wait_for(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(10),
                          [&] { return messages_.size() >= count; });
        return messages_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<InstanceMessage> messages_;
};

class AcquireTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto resolved = instance_paths("test.tavro", runtime_.path().string(), ::geteuid());
        ASSERT_TRUE(resolved.has_value()) << resolved.error();
        paths_ = *resolved;
    }

    std::unique_ptr<InstanceGuard> become_primary() {
        auto outcome = acquire_instance(paths_, {{"tavro"}, "/"});
        EXPECT_TRUE(outcome.has_value()) << outcome.error();
        if (!outcome) return nullptr;
        auto* guard = std::get_if<std::unique_ptr<InstanceGuard>>(&*outcome);
        EXPECT_NE(guard, nullptr) << "expected to become the primary";
        return guard ? std::move(*guard) : nullptr;
    }

    TempDir runtime_;
    InstancePaths paths_;
    Inbox inbox_;
};

TEST_F(AcquireTest, ASecondLaunchHandsItsArgumentsToThePrimary) {
    auto primary = become_primary();
    ASSERT_NE(primary, nullptr);
    primary->start(inbox_.taker());

    const InstanceMessage sent{{"/usr/bin/tavro", "tavro://docs/"}, "/home/someone", "token-1"};
    auto outcome = acquire_instance(paths_, sent);
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    EXPECT_TRUE(std::holds_alternative<HandedOver>(*outcome));
    EXPECT_EQ(inbox_.wait_for(1), std::vector<InstanceMessage>{sent});
}

TEST_F(AcquireTest, ASecondLaunchWaitsForAPrimaryThatIsStillStarting) {
    auto primary = become_primary();
    ASSERT_NE(primary, nullptr);
    // The program takes launches later than a peer waits for one message to be read.
    std::thread late_start([&] {
        std::this_thread::sleep_for(kIoDeadline + std::chrono::milliseconds(500));
        primary->start(inbox_.taker());
    });
    auto outcome = acquire_instance(paths_, {{"tavro", "tavro://docs/"}, "/"});
    late_start.join();
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    EXPECT_TRUE(std::holds_alternative<HandedOver>(*outcome));
    EXPECT_EQ(inbox_.wait_for(1).size(), 1u);
}

TEST_F(AcquireTest, ALaunchTheProgramDidNotActOnIsSentAgain) {
    auto primary = become_primary();
    ASSERT_NE(primary, nullptr);
    std::atomic<int> offered = 0;
    // The first hand-off is dropped unanswered, as a task the loop never ran; the second is taken.
    primary->start([&](InstanceMessage message, HandOff hand_off) {
        if (offered++ == 0) return;
        if (std::move(hand_off).take()) inbox_.put(std::move(message));
    });
    auto outcome = acquire_instance(paths_, {{"tavro", "again"}, "/"});
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    EXPECT_TRUE(std::holds_alternative<HandedOver>(*outcome));
    EXPECT_EQ(offered.load(), 2);
    EXPECT_EQ(inbox_.wait_for(1).size(), 1u);
}

TEST_F(AcquireTest, ALaunchDuringThePrimarysEndBecomesThePrimary) {
    auto primary = become_primary();
    ASSERT_NE(primary, nullptr);
    primary->start(inbox_.taker());
    primary->stop_taking();
    std::optional<Result<AcquireOutcome>> outcome;
    std::thread launch([&] { outcome = acquire_instance(paths_, {{"tavro"}, "/"}); });
    // The ending primary saves its state and lets the lock go; the launch then takes over.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    primary.reset();
    launch.join();
    ASSERT_TRUE(outcome.has_value());
    ASSERT_TRUE(outcome->has_value()) << outcome->error();
    EXPECT_TRUE(std::holds_alternative<std::unique_ptr<InstanceGuard>>(**outcome));
    EXPECT_TRUE(inbox_.wait_for(0).empty());
}

// Holds the hand-offs the program is given, for the test to end each as it chooses.
class HeldHandOffs {
public:
    InstanceGuard::OnMessage holder() {
        return [this](InstanceMessage, HandOff hand_off) {
            std::lock_guard lock(mutex_);
            held_.push_back(std::move(hand_off));
            changed_.notify_all();
        };
    }

    // The next hand-off, in the order they came; nothing when none comes (a guard against a hang).
    std::optional<HandOff> next() {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, std::chrono::seconds(60), [&] { return !held_.empty(); })) {
            return std::nullopt;
        }
        std::optional<HandOff> first(std::in_place, std::move(held_.front()));
        held_.pop_front();
        return first;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<HandOff> held_;
};

// Each way a launch's hand-off can end, and what the launch and the program make of it: the
// program acts on a launch (take() answers true) exactly when the launch heard that it was taken;
// a launch that gave up, or that was told to try again, is never acted on by this program.
TEST_F(AcquireTest, AHandOffIsActedOnOnlyWhileItsLaunchWaitsForTheAnswer) {
    enum class End {
        TakenWhileItWaits,
        TakenAfterItGaveUp,
        TakenAfterTheEndBegan,
        DroppedThenTaken
    };
    enum class Launch { HandedOver, GaveUp, BecamePrimary };
    const struct Case {
        const char* name;
        End end;
        bool acted;
        Launch launch;
    } cases[] = {
        {"taken while the launch waits", End::TakenWhileItWaits, true, Launch::HandedOver},
        {"taken after the launch gave up", End::TakenAfterItGaveUp, false, Launch::GaveUp},
        {"taken after the program began to end", End::TakenAfterTheEndBegan, false,
         Launch::BecamePrimary},
        {"dropped, then taken when the launch calls again", End::DroppedThenTaken, true,
         Launch::HandedOver},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto primary = become_primary();
        ASSERT_NE(primary, nullptr);
        HeldHandOffs held;
        primary->start(held.holder());
        const auto wait = c.end == End::TakenAfterItGaveUp ? std::chrono::milliseconds(500)
                                                           : std::chrono::milliseconds(60'000);
        std::optional<Result<AcquireOutcome>> outcome;
        std::thread launch([&] {
            outcome = acquire_instance(paths_, {{"tavro", "tavro://docs/"}, "/"}, wait);
        });
        std::optional<HandOff> hand_off = held.next();
        std::optional<bool> acted;
        if (hand_off) {
            switch (c.end) {
                case End::TakenWhileItWaits:
                    acted = std::move(*hand_off).take();
                    break;
                case End::TakenAfterItGaveUp:
                    launch.join();
                    acted = std::move(*hand_off).take();
                    break;
                case End::TakenAfterTheEndBegan:
                    primary->stop_taking();
                    acted = std::move(*hand_off).take();
                    // The launch waits for this primary to end, then takes its place.
                    primary.reset();
                    break;
                case End::DroppedThenTaken:
                    hand_off.reset();
                    if (auto again = held.next()) acted = std::move(*again).take();
                    break;
            }
        } else {
            primary.reset();  // the launch waits no more
        }
        if (launch.joinable()) launch.join();
        EXPECT_EQ(acted, c.acted);
        ASSERT_TRUE(outcome.has_value());
        switch (c.launch) {
            case Launch::HandedOver:
                ASSERT_TRUE(outcome->has_value()) << outcome->error();
                EXPECT_TRUE(std::holds_alternative<HandedOver>(**outcome));
                break;
            case Launch::GaveUp:
                ASSERT_FALSE(outcome->has_value());
                EXPECT_EQ(outcome->error(),
                          "single instance: the running instance did not take the launch in time");
                break;
            case Launch::BecamePrimary:
                ASSERT_TRUE(outcome->has_value()) << outcome->error();
                EXPECT_TRUE(std::holds_alternative<std::unique_ptr<InstanceGuard>>(**outcome));
                break;
        }
    }
}

// A launch that the running instance holds without an answer (it is neither ending nor taking
// launches) gives up once its wait is over.
TEST_F(AcquireTest, ALaunchTheInstanceDoesNotAnswerGivesUpAfterItsWait) {
    auto primary = become_primary();
    ASSERT_NE(primary, nullptr);
    // No handler: the launch waits for the program to take launches, which it never does here.
    const auto outcome = acquire_instance(paths_, {{"tavro"}, "/"}, std::chrono::milliseconds(0));
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(),
              "single instance: the running instance did not take the launch in time");
}

// More launches at once than the running instance's queue of waiting launches holds, while the
// instance is busy (its main thread never takes a launch: it holds the first one it read, and its
// listener waits on it). Each launch ends within its patience and says why: those that got into
// the queue that they were not taken in time, the others that the queue stayed full. None waits on
// for the instance.
TEST_F(AcquireTest, MoreLaunchesThanTheQueueHoldsEachEndWithinTheirPatience) {
    auto primary = become_primary();
    ASSERT_NE(primary, nullptr);
    HeldHandOffs held;
    primary->start(held.holder());
    constexpr int kLaunches = 40;  // the queue holds 16 (and the kernel one more)
    constexpr auto kWait = std::chrono::milliseconds(2000);
    // Far past the patience: a guard against a launch that waits on, not a measure.
    constexpr auto kSafetyNet = std::chrono::seconds(60);
    struct Ended {
        std::mutex mutex;
        std::condition_variable changed;
        int count = 0;
        std::vector<std::string> errors;
        std::chrono::steady_clock::duration longest{};
    } ended;
    std::vector<std::thread> launches;
    for (int i = 0; i < kLaunches; ++i) {
        launches.emplace_back([&, i] {
            const auto started = std::chrono::steady_clock::now();
            const auto outcome = acquire_instance(
                paths_, {{"tavro", "tavro://docs?id=" + std::to_string(i)}, "/"}, kWait);
            const auto took = std::chrono::steady_clock::now() - started;
            std::lock_guard lock(ended.mutex);
            ++ended.count;
            ended.errors.push_back(outcome ? "handed over" : outcome.error());
            ended.longest = std::max(ended.longest, took);
            ended.changed.notify_all();
        });
    }
    bool all_ended = false;
    {
        std::unique_lock lock(ended.mutex);
        all_ended =
            ended.changed.wait_for(lock, kSafetyNet, [&] { return ended.count == kLaunches; });
    }
    const int count = [&] {
        std::lock_guard lock(ended.mutex);
        return ended.count;
    }();
    // The instance ends: a launch still waiting (there should be none) is let go, so the threads
    // can be joined either way.
    primary.reset();
    for (auto& launch : launches) launch.join();
    ASSERT_TRUE(all_ended) << kLaunches - count << " of " << kLaunches
                           << " launches were still waiting for the busy instance "
                           << kSafetyNet.count() << " s on";
    // Each within its patience, and the turn it was in when that ran out (a safety margin for a
    // busy machine, not a measure).
    EXPECT_LT(ended.longest, kWait + std::chrono::seconds(10));
    int queue_full = 0;
    for (const std::string& error : ended.errors) {
        if (error ==
            "single instance: the running instance did not take the launch in time: its "
            "queue of waiting launches stayed full") {
            ++queue_full;
            continue;
        }
        EXPECT_EQ(error, "single instance: the running instance did not take the launch in time");
    }
    EXPECT_GT(queue_full, 0) << "no launch met the full queue";
}

// A primary played by the test, one answer at a time: the lock held, the socket listened on, and
// each launch read whole and answered as the test says.
class ScriptedPrimary {
public:
    explicit ScriptedPrimary(const InstancePaths& paths) : paths_(paths) {
        lock_ = ::open(paths_.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        EXPECT_EQ(::flock(lock_, LOCK_EX | LOCK_NB), 0);
        listen();
    }
    ~ScriptedPrimary() {
        stop_listening();
        let_the_lock_go();
    }
    ScriptedPrimary(const ScriptedPrimary&) = delete;
    ScriptedPrimary& operator=(const ScriptedPrimary&) = delete;

    void listen() {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, paths_.socket.c_str(), sizeof(address.sun_path) - 1);
        ::unlink(paths_.socket.c_str());
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        EXPECT_EQ(::listen(listener_, 4), 0);
    }
    void stop_listening() {
        if (listener_ < 0) return;
        ::close(listener_);
        listener_ = -1;
        ::unlink(paths_.socket.c_str());
    }
    void let_the_lock_go() {
        if (lock_ < 0) return;
        ::close(lock_);
        lock_ = -1;
    }

    // The next launch's message, answered `answer`; nothing when `given_up` (an eventfd) is
    // signalled first: the launch ended without calling again.
    std::optional<InstanceMessage> answer_next(std::uint8_t answer, int given_up) {
        pollfd entries[2] = {{listener_, POLLIN, 0}, {given_up, POLLIN, 0}};
        // A guard against a hang, not a measure.
        if (::poll(entries, 2, 60'000) <= 0 || (entries[0].revents & POLLIN) == 0) {
            return std::nullopt;
        }
        const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        std::vector<std::uint8_t> frame(9);
        std::optional<InstanceMessage> message;
        if (::recv(connection, frame.data(), frame.size(), MSG_WAITALL) == 9) {
            frame.resize(9 + instance_body_size(frame));
            (void)::recv(connection, frame.data() + 9, frame.size() - 9, MSG_WAITALL);
            if (auto decoded = decode_instance_message(frame)) message = std::move(*decoded);
        }
        (void)!::send(connection, &answer, 1, MSG_NOSIGNAL);
        ::close(connection);
        return message;
    }

private:
    InstancePaths paths_;
    int lock_ = -1;
    int listener_ = -1;
};

// A launch made while the running instance ends (it answers "try again" until it lets the lock go,
// which may take longer than any launch waits: a restart waits for its last jobs) waits for it,
// however long its own wait, and its message goes to whichever program holds the instance next:
// the launch itself, or a program that took the lock before it.
TEST_F(AcquireTest, ALaunchMeetingAnInstanceThatEndsOutwaitsItAndReachesTheNext) {
    // The launch's own wait, and how many times the ending instance tells it to try again: it
    // pauses 50 ms between calls, so these many calls last past its wait.
    constexpr auto kWait = std::chrono::milliseconds(1000);
    constexpr int kCalls = kWait / std::chrono::milliseconds(50) + 2;
    enum class Next { TheLaunchItself, AnotherProgram };
    for (const Next next : {Next::TheLaunchItself, Next::AnotherProgram}) {
        SCOPED_TRACE(next == Next::TheLaunchItself ? "the launch itself" : "another program");
        const InstanceMessage sent{{"tavro", "tavro://docs/"}, "/", "token"};
        std::optional<Result<AcquireOutcome>> outcome;
        const int given_up = ::eventfd(0, EFD_CLOEXEC);
        {
            ScriptedPrimary ending(paths_);
            std::thread launch([&] {
                outcome = acquire_instance(paths_, sent, kWait);
                const std::uint64_t one = 1;
                (void)!::write(given_up, &one, sizeof(one));
            });
            // Told to try again, the launch calls again, past its own wait.
            bool calling = true;
            for (int call = 1; calling && call <= kCalls; ++call) {
                calling = ending.answer_next(kInstanceRetry, given_up) == sent;
                EXPECT_TRUE(calling)
                    << "call " << call << ": the launch gave up: "
                    << (outcome && !outcome->has_value() ? outcome->error() : std::string("-"));
            }
            ending.stop_listening();
            if (next == Next::AnotherProgram) {
                // The next program holds the instance and takes the launch.
                ending.listen();
                EXPECT_EQ(ending.answer_next(kInstanceAck, given_up), sent);
            } else {
                ending.let_the_lock_go();
            }
            launch.join();
        }
        ::close(given_up);
        ASSERT_TRUE(outcome.has_value());
        ASSERT_TRUE(outcome->has_value()) << outcome->error();
        if (next == Next::AnotherProgram) {
            EXPECT_TRUE(std::holds_alternative<HandedOver>(**outcome));
        } else {
            EXPECT_TRUE(std::holds_alternative<std::unique_ptr<InstanceGuard>>(**outcome));
        }
    }
}

TEST_F(AcquireTest, APrimaryThatReadsOnlyTheFirstVersionGetsTheLaunchWithoutItsToken) {
    // An older build holds the lock: it closes on a message of the second version and acknowledges
    // one of the first.
    int lock = ::open(paths_.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, paths_.socket.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    std::vector<char> versions;
    std::thread old_primary([&] {
        for (int served = 0; served < 2; ++served) {
            int connection = ::accept(listener, nullptr, nullptr);
            char header[9] = {};
            if (::recv(connection, header, sizeof(header), MSG_WAITALL) != 9) break;
            versions.push_back(header[4]);
            const std::uint32_t size = (std::uint32_t{static_cast<std::uint8_t>(header[5])} << 24) |
                                       (std::uint32_t{static_cast<std::uint8_t>(header[6])} << 16) |
                                       (std::uint32_t{static_cast<std::uint8_t>(header[7])} << 8) |
                                       std::uint32_t{static_cast<std::uint8_t>(header[8])};
            std::string body(size, '\0');
            (void)::recv(connection, body.data(), size, MSG_WAITALL);
            if (header[4] == '\x01') {
                const char ack = static_cast<char>(kInstanceAck);
                (void)!::send(connection, &ack, 1, MSG_NOSIGNAL);
            }
            ::close(connection);
        }
    });
    auto outcome = acquire_instance(paths_, {{"tavro"}, "/", "token"});
    old_primary.join();
    ::close(listener);
    ::close(lock);
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    EXPECT_TRUE(std::holds_alternative<HandedOver>(*outcome));
    EXPECT_EQ(versions, (std::vector<char>{'\x02', '\x01'}));
}

TEST_F(AcquireTest, GarbageOnTheSocketDoesNotStopThePrimary) {
    auto primary = become_primary();
    ASSERT_NE(primary, nullptr);
    primary->start(inbox_.taker());

    for (const std::string& garbage : {std::string("GET / HTTP/1.1\r\n\r\n"),
                                       std::string("TVSI\x01\xff\xff\xff\xff", 9), std::string()}) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, paths_.socket.c_str(), sizeof(address.sun_path) - 1);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        (void)!::send(fd, garbage.data(), garbage.size(), MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
        char answer = 0;
        EXPECT_LE(::recv(fd, &answer, 1, 0), 0) << "garbage must not be acknowledged";
        ::close(fd);
    }
    auto outcome = acquire_instance(paths_, {{"tavro", "after"}, "/"});
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    EXPECT_EQ(inbox_.wait_for(1).size(), 1u);
}

// The number of descriptors the process holds open.
std::size_t open_descriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

// Every descriptor of the single instance has one owner: however a primary's life or a failed
// acquisition ends, nothing stays open behind it.
TEST_F(AcquireTest, NoDescriptorOutlivesItsOwner) {
    const struct Case {
        const char* name;
        std::function<void()> run;
    } cases[] = {
        {"a primary that handed nothing on", [this] { EXPECT_NE(become_primary(), nullptr); }},
        {"a primary that took a launch and dropped another",
         [this] {
             auto primary = become_primary();
             ASSERT_NE(primary, nullptr);
             std::atomic<int> offered = 0;
             primary->start([&](InstanceMessage message, HandOff hand_off) {
                 if (offered++ == 0) return;  // dropped: the launch tries again
                 if (std::move(hand_off).take()) inbox_.put(std::move(message));
             });
             auto outcome = acquire_instance(paths_, {{"tavro", "again"}, "/"});
             ASSERT_TRUE(outcome.has_value()) << outcome.error();
             EXPECT_TRUE(std::holds_alternative<HandedOver>(*outcome));
         }},
        {"a lock taken whose socket cannot be made",
         [this] {
             InstancePaths unusable = paths_;
             unusable.socket = runtime_.path() / std::string(200, 's');
             EXPECT_FALSE(acquire_instance(unusable, {{"tavro"}, "/"}).has_value());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = open_descriptors();
        c.run();
        EXPECT_EQ(open_descriptors(), before);
    }
}

TEST_F(AcquireTest, TheNextLaunchAfterThePrimaryEndsBecomesThePrimary) {
    auto first = become_primary();
    ASSERT_NE(first, nullptr);
    first->start(inbox_.taker());
    first.reset();
    EXPECT_FALSE(std::filesystem::exists(paths_.socket));

    // A socket file left behind by a primary that died is stale, not a running instance.
    ASSERT_EQ(::mknod(paths_.socket.c_str(), S_IFSOCK | 0600, 0), 0);
    auto second = become_primary();
    ASSERT_NE(second, nullptr);
}

}  // namespace
}  // namespace tavro::platform_linux
