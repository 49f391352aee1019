#include "base/once_reply.h"

#include <gtest/gtest.h>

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

TEST(OnceReply, TheFirstAnswerIsTheOnlyOne) {
    Answers answers;
    {
        auto reply = answers.reply();
        EXPECT_TRUE(reply.pending());
        reply("first");
        EXPECT_FALSE(reply.pending());
        reply("second");
    }
    EXPECT_EQ(answers.given, std::vector<std::string>{"first"});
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
        reply("from the moved-from handle");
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
        reply("answer");
    }
    EXPECT_EQ(second.given, std::vector<std::string>{"answer"});
}

// A sink that answers its own handle again (a reply that reaches back) is not called twice.
TEST(OnceReply, ASinkThatAnswersAgainIsNotReentered) {
    int calls = 0;
    auto holder = std::make_unique<OnceReply<int>>(nullptr, 0);
    *holder = OnceReply<int>(
        [&](int) {
            ++calls;
            (*holder)(2);
        },
        -1);
    (*holder)(1);
    holder.reset();
    EXPECT_EQ(calls, 1);
}

TEST(OnceReply, ADroppedReplyWhoseSinkThrowsDoesNotEscape) {
    EXPECT_NO_THROW(
        { OnceReply<int> reply([](int) { throw std::runtime_error("the sink failed"); }, 0); });
}

}  // namespace
}  // namespace tavro
