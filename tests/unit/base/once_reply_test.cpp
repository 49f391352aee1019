#include "base/once_reply.h"

#include <gtest/gtest.h>

#include <concepts>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tavro {
namespace {

// Everything one sink was given, in order.
struct Answers {
    std::vector<std::string> given;

    OnceReply<std::string> reply(std::string dropped = "dropped") {
        return OnceReply<std::string>([this](std::string answer) { given.push_back(answer); },
                                      std::move(dropped));
    }
};

// Answering consumes the handle: only an rvalue answers, so a handle kept for a second answer does
// not compile.
static_assert(std::invocable<OnceReply<std::string>&&, std::string>);
static_assert(!std::invocable<OnceReply<std::string>&, std::string>);
static_assert(!std::invocable<const OnceReply<std::string>&, std::string>);
static_assert(!std::copy_constructible<OnceReply<std::string>>);
// Nor does it pass for a plain callable, which could be called again.
static_assert(
    !std::is_convertible_v<OnceReply<std::string>, std::move_only_function<void(std::string)>>);

TEST(OnceReply, TheFirstAnswerIsTheOnlyOne) {
    Answers answers;
    {
        auto reply = answers.reply();
        EXPECT_TRUE(reply.pending());
        std::move(reply)("first");
        EXPECT_FALSE(reply.pending());  // NOLINT(bugprone-use-after-move): the point of the test
    }
    EXPECT_EQ(answers.given, std::vector<std::string>{"first"});
}

// A spent handle answered again is its caller's mistake: a debug build stops there, a release
// build ignores the answer. Each way a handle is spent: answered, moved from, answered from inside
// its own sink.
TEST(OnceReplyDeathTest, ASecondAnswerStopsADebugBuild) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto answered = [] {
        Answers answers;
        auto reply = answers.reply();
        std::move(reply)("first");
        std::move(reply)("second");  // NOLINT(bugprone-use-after-move): the point of the test
        return answers.given.size();
    };
    const auto moved_from = [] {
        Answers answers;
        auto reply = answers.reply();
        auto moved = std::move(reply);
        std::move(reply)("from the moved-from handle");  // NOLINT(bugprone-use-after-move)
        return answers.given.size();
    };
    const auto from_its_sink = [] {
        int calls = 0;
        auto holder = std::make_unique<OnceReply<int>>(nullptr, 0);
        OnceReply<int>& reply = *holder;
        reply = OnceReply<int>(
            [&](int) {
                ++calls;
                std::move(reply)(2);
            },
            -1);
        std::move(reply)(1);
        return std::size_t(calls);
    };
#ifndef NDEBUG
    EXPECT_DEATH(answered(), "answered a reply that was already spent");
    EXPECT_DEATH(moved_from(), "answered a reply that was already spent");
    EXPECT_DEATH(from_its_sink(), "answered a reply that was already spent");
#else
    EXPECT_EQ(answered(), 1u);
    EXPECT_EQ(moved_from(), 1u);  // the moved handle, dropped, gave its default
    EXPECT_EQ(from_its_sink(), 1u);
#endif
}

TEST(OnceReply, ADroppedReplyAnswersItsDefault) {
    Answers answers;
    { auto reply = answers.reply("ended without an answer"); }
    EXPECT_EQ(answers.given, std::vector<std::string>{"ended without an answer"});
}

TEST(OnceReply, AMovedReplyAnswersOnceThroughItsNewOwner) {
    Answers answers;
    {
        auto reply = answers.reply();
        auto moved = std::move(reply);
        EXPECT_FALSE(reply.pending());  // NOLINT(bugprone-use-after-move): the point of the test
        EXPECT_TRUE(moved.pending());
    }
    EXPECT_EQ(answers.given, std::vector<std::string>{"dropped"});
}

TEST(OnceReply, AReplyAssignedOverAnswersItsDefaultFirst) {
    Answers first;
    Answers second;
    {
        auto reply = first.reply();
        reply = second.reply();
        EXPECT_EQ(first.given, std::vector<std::string>{"dropped"});
        std::move(reply)("answer");
    }
    EXPECT_EQ(second.given, std::vector<std::string>{"answer"});
}

TEST(OnceReply, ADroppedReplyWhoseSinkThrowsDoesNotEscape) {
    EXPECT_NO_THROW(
        { OnceReply<int> reply([](int) { throw std::runtime_error("the sink failed"); }, 0); });
}

}  // namespace
}  // namespace tavro
