// The command router over a table of test-only commands: argument reading, the order of answers,
// failures, shutdown, and the one-shot answer.
#include "runtime/command_router.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/awaitable.h"
#include "runtime/raw_body_reading.h"
#include "support/held_pool.h"
#include "support/probe_tag.h"
#include "support/road_fixture.h"

namespace tavro {
namespace {

using testing::describe_reply;
using testing::HeldPool;
using testing::ProbeTag;
using testing::RoadFixture;

// A table of test-only commands, so the road can be exercised with every argument kind, with waits
// and with failures, while the product table stays exactly the product's.
// clang-format off
inline constexpr std::array<CommandRow, 11> kProbeTable{{
    {"async_kinds", CommandMode::Async, {inject::app},
     {arg::text("title"), arg::flag("sound"), arg::count("count"), arg::optional_flag("quiet")},
     "", ErrorForm::Message, WindowAccess::MainOnly, "test"},
    {"async_records", CommandMode::Async, {},
     {arg::record("tag", "ProbeTag"), arg::record_list("tags", "ProbeTag"), arg::any_json("answer")},
     "", ErrorForm::Message, WindowAccess::MainOnly, "test"},
    {"async_throws", CommandMode::Async, {}, {}, "", ErrorForm::Message, WindowAccess::MainOnly, "test"},
    {"async_wait", CommandMode::Async, {}, {arg::text("key")},
     "", ErrorForm::Message, WindowAccess::MainOnly, "test"},
    {"echo_bytes", CommandMode::Async, {inject::raw_request}, {},
     "", ErrorForm::Message, WindowAccess::MainOnly, "test"},
    {"may_lack_state", CommandMode::Sync, {inject::state("Unregistered", "thing")}, {arg::text("x")},
     "", ErrorForm::Message, WindowAccess::MainOnly, "test"},
    {"needs_state", CommandMode::Sync, {inject::state("Unregistered", "thing")}, {arg::text("x")},
     "", ErrorForm::Message, WindowAccess::MainOnly, "test"},
    {"sync_echo", CommandMode::Sync, {}, {arg::text("value")},
     "", ErrorForm::Message, WindowAccess::MainOnly, "test"},
    {"sync_later", CommandMode::Sync, {}, {arg::text("value")},
     "", ErrorForm::Message, WindowAccess::MainOnly, "test"},
    {"sync_throws", CommandMode::Sync, {}, {}, "", ErrorForm::Message, WindowAccess::MainOnly, "test"},
    {"unbound", CommandMode::Sync, {}, {}, "", ErrorForm::Message, WindowAccess::MainOnly, "test"},
}};
// clang-format on
static_assert(is_sorted_by_name(kProbeTable));

struct Unregistered {};

// The sinks of the deferred replies sync_later handed out, as another process would hold them.
struct HeldReplies {
    std::mutex mutex;
    std::vector<ReplySink> sinks;
    void hold(ReplySink sink) {
        std::lock_guard lock(mutex);
        sinks.push_back(std::move(sink));
    }
    ReplySink take(std::size_t index) {
        std::lock_guard lock(mutex);
        return std::move(sinks.at(index));
    }
};

// Keys the test has released; async_wait answers once its key is here. `waiting` counts the
// async_wait bodies running now.
struct Gates {
    std::mutex mutex;
    std::set<std::string> open;
    std::atomic<int> waiting = 0;
    bool is_open(const std::string& key) {
        std::lock_guard lock(mutex);
        return open.contains(key);
    }
    void release(const std::string& key) {
        std::lock_guard lock(mutex);
        open.insert(key);
    }
};

class RouterTest : public RoadFixture {
protected:
    void SetUp() override {
        router_.add<"async_kinds">([](AppHandle app, std::string title, bool sound,
                                      std::uint32_t count,
                                      std::optional<bool> quiet) -> Awaitable<CommandReply> {
            nlohmann::ordered_json out;
            out["app"] = app != nullptr;
            out["title"] = title;
            out["sound"] = sound;
            out["count"] = count;
            out["quiet"] = quiet ? nlohmann::ordered_json(*quiet) : nullptr;
            co_return CommandReply::value(out);
        });
        router_.add<"async_records">([](ProbeTag tag, std::vector<ProbeTag> tags,
                                        CommandJson answer) -> Awaitable<CommandReply> {
            nlohmann::ordered_json out;
            out["tag"] = tag.tag;
            out["tags"] = tags.size();
            out["answer"] = answer;
            co_return CommandReply::value(out);
        });
        router_.add<"async_throws">([]() -> Awaitable<CommandReply> {
            throw std::runtime_error("boom");
            co_return CommandReply::null();
        });
        router_.add<"async_wait">([gates = gates_](std::string key) -> Awaitable<CommandReply> {
            ++gates->waiting;
            const std::shared_ptr<void> running(nullptr, [gates](void*) { --gates->waiting; });
            while (!gates->is_open(key)) co_await sleep_for(std::chrono::milliseconds(1));
            co_return CommandReply::value(CommandJson(key));
        });
        router_.add<"echo_bytes">([](RawRequest request) -> Awaitable<CommandReply> {
            auto* body = std::get_if<std::shared_ptr<platform::RawBody>>(&request.payload);
            if (body == nullptr) co_return CommandReply::message("expected bytes");
            auto bytes = co_await read_whole_body(*body);
            if (!bytes) co_return CommandReply::message(bytes.error());
            platform::Bytes out(bytes->rbegin(), bytes->rend());
            if (auto header = request.headers.find("X-Probe"))
                out.insert(out.end(), header->begin(), header->end());
            co_return CommandReply::bytes(std::move(out));
        });
        router_.add<"may_lack_state">([](OptionalState<Unregistered> thing, std::string x) {
            return CommandReply::value(CommandJson(x + (thing.state ? ": there" : ": missing")));
        });
        router_.add<"needs_state">(
            [](std::shared_ptr<Unregistered>, std::string) { return CommandReply::null(); });
        router_.add<"sync_echo">([order = order_](std::string value) {
            order->push_back(value);
            return CommandReply::value(CommandJson(value));
        });
        // "now" is refused at once; any other value waits for the test to answer it.
        router_.add<"sync_later">([order = order_, held = held_](std::string value) {
            order->push_back(value);
            if (value == "now") return DeferredReply::now(CommandReply::message("refused at once"));
            return DeferredReply{[held](ReplySink sink) { held->hold(std::move(sink)); }};
        });
        router_.add<"sync_throws">([]() -> CommandReply { throw std::logic_error("sync boom"); });
        start(router_);
    }

    CommandRouterFor<kProbeTable> router_;
    std::shared_ptr<Gates> gates_ = std::make_shared<Gates>();
    std::shared_ptr<HeldReplies> held_ = std::make_shared<HeldReplies>();
    std::shared_ptr<std::vector<std::string>> order_ = std::make_shared<std::vector<std::string>>();
};

TEST_F(RouterTest, ArgumentsOfEveryKindReachTheBody) {
    EXPECT_EQ(call("async_kinds", R"({"title":"t","sound":true,"count":4294967295,"extra":1})"),
              R"(ok:{"app":true,"title":"t","sound":true,"count":4294967295,"quiet":null})");
    EXPECT_EQ(call("async_kinds", R"({"title":"","sound":false,"count":0,"quiet":false})"),
              R"(ok:{"app":true,"title":"","sound":false,"count":0,"quiet":false})");
    EXPECT_EQ(
        call("async_records",
             R"({"tag":["a","b","c"],"tags":[{"tag":"x","title":"y","route":"z"}],"answer":null})"),
        R"(ok:{"tag":"a","tags":1,"answer":null})");
}

TEST_F(RouterTest, TheFirstFailingArgumentDecides) {
    struct Case {
        std::string args;
        std::string expected;
    };
    const Case cases[] = {
        {R"({"sound":"loud","count":1})",
         R"(error:"invalid args `title` for command `async_kinds`: command async_kinds missing required key title")"},
        {R"({"title":"t","sound":"loud","count":-1})",
         R"(error:"invalid args `sound` for command `async_kinds`: invalid type: string \"loud\", expected a boolean")"},
        {R"({"title":"t","sound":true,"count":2.0})",
         R"(error:"invalid args `count` for command `async_kinds`: invalid type: floating point `2.0`, expected u32")"},
        {R"({"title":"t","sound":true,"count":4294967296})",
         R"(error:"invalid args `count` for command `async_kinds`: invalid value: integer `4294967296`, expected u32")"},
        {R"({"title":"t","sound":true,"count":1,"quiet":0})",
         R"(error:"invalid args `quiet` for command `async_kinds`: invalid type: integer `0`, expected a boolean")"},
        {R"(["t",true,1])",
         R"(error:"invalid args `title` for command `async_kinds`: command async_kinds missing required key title")"},
    };
    for (const Case& c : cases) EXPECT_EQ(call("async_kinds", c.args), c.expected) << c.args;
    EXPECT_EQ(call("async_records", R"({"tag":{},"tags":[]})"),
              R"(error:"invalid args `tag` for command `async_records`: missing field `tag`")");
    EXPECT_EQ(
        call("async_records", R"({"tag":["a","b","c"],"tags":[]})"),
        R"(error:"invalid args `answer` for command `async_records`: command async_records missing required key answer")");
}

TEST_F(RouterTest, BytesPayloadRefusesTheFirstJsonArgument) {
    auto record = page().page_invoke_bytes("async_kinds", platform::Bytes{1, 2});
    EXPECT_EQ(
        wait_reply(record),
        R"(error:"invalid args `title` for command `async_kinds`: command async_kinds expected a value for key title but the IPC call used a bytes payload")");
    auto echoed =
        page().page_invoke_bytes("echo_bytes", platform::Bytes{'a', 'b', 'c'}, {{"x-probe", "!"}});
    EXPECT_EQ(wait_reply(echoed), "bytes:cba!");
}

TEST_F(RouterTest, SynchronousCallsAnswerInPlaceInArrivalOrder) {
    auto first = invoke("sync_echo", R"({"value":"one"})");
    EXPECT_TRUE(first->answered())
        << "a synchronous call is answered before the dispatcher returns";
    auto second = invoke("sync_echo", R"({"value":"two"})");
    EXPECT_EQ(wait_reply(first), R"(ok:"one")");
    EXPECT_EQ(wait_reply(second), R"(ok:"two")");
    EXPECT_EQ(*order_, (std::vector<std::string>{"one", "two"}));
}

// A deferred body runs in place, in arrival order, and its call is answered when the sink is,
// from whatever thread; a sink dropped unanswered still answers the page.
TEST_F(RouterTest, ADeferredReplyRunsInPlaceAndAnswersWhenItsSinkDoes) {
    auto first = invoke("sync_later", R"({"value":"one"})");
    auto refused = invoke("sync_later", R"({"value":"now"})");
    auto dropped = invoke("sync_later", R"({"value":"two"})");
    EXPECT_EQ(*order_, (std::vector<std::string>{"one", "now", "two"}))
        << "the bodies ran before the dispatcher returned";
    EXPECT_TRUE(refused->answered());
    EXPECT_EQ(wait_reply(refused), R"(error:"refused at once")");
    EXPECT_FALSE(first->answered());
    EXPECT_EQ(call("sync_echo", R"({"value":"meanwhile"})"), R"(ok:"meanwhile")");
    std::thread([sink = held_->take(0)]() mutable {
        sink(CommandReply::value(CommandJson("later")));
    }).join();
    EXPECT_EQ(wait_reply(first), R"(ok:"later")");
    { ReplySink forgotten = held_->take(1); }
    EXPECT_EQ(wait_reply(dropped), R"(error:"command sync_later ended without an answer")");
}

TEST_F(RouterTest, AsynchronousCallsMayAnswerOutOfOrder) {
    auto slow = invoke("async_wait", R"({"key":"slow"})");
    auto fast = invoke("async_wait", R"({"key":"fast"})");
    gates_->release("fast");
    EXPECT_EQ(wait_reply(fast), R"(ok:"fast")");
    EXPECT_FALSE(slow->answered());
    gates_->release("slow");
    EXPECT_EQ(wait_reply(slow), R"(ok:"slow")");
}

// A task torn down by shutdown, or never started after it, still answers its page.
TEST_F(RouterTest, CallsCutOffByShutdownAnswerAnError) {
    auto suspended = invoke("async_wait", R"({"key":"never"})");
    // Let the task start and suspend in its wait.
    platform_->loop().run_until([] { return false; }, std::chrono::milliseconds(20));
    EXPECT_FALSE(suspended->answered());
    app_->runtime().shutdown();
    EXPECT_EQ(wait_reply(suspended), R"(error:"command async_wait ended without an answer")");
    EXPECT_EQ(call("async_wait", R"({"key":"late"})"),
              R"(error:"command async_wait ended without an answer")");
}

// The owner of a call's task may stop it: the page hears so, once, and the road goes on.
TEST_F(RouterTest, AStoppedCallIsAnsweredThatItWasCancelled) {
    auto record = std::make_shared<platform_headless::InvokeRecord>();
    auto stopped = make_command_call(
        app_,
        {.command = "async_wait",
         .payload = platform::JsonPayload{R"({"key":"never"})"},
         .window_label = "main",
         .webview_label = "main"},
        platform::invoke_responder("async_wait", [record](platform::InvokeReply reply) {
            record->answer(std::move(reply));
        }));
    ASSERT_TRUE(stopped.has_value());
    TaskHandle task;
    ASSERT_TRUE(router_.dispatch(std::move(*stopped), &task));
    // Let the task start and suspend in its wait.
    platform_->loop().run_until([] { return false; }, std::chrono::milliseconds(20));
    EXPECT_FALSE(record->answered());
    task.cancel();
    EXPECT_EQ(wait_reply(record), R"(error:"command async_wait was cancelled")");
    platform_->loop().run_until([&] { return task.done(); }, std::chrono::seconds(60));
    EXPECT_TRUE(task.cancelled());
    EXPECT_EQ(call("sync_echo", R"({"value":"after"})"), R"(ok:"after")");
}

// A window that closes takes the calls it left running with it: their tasks stop. Another window's
// call runs on.
TEST_F(RouterTest, AClosedWindowsCallsAreCancelled) {
    auto other =
        app_->create_window({.label = "other", .title = "Other", .url = "app://localhost/"});
    ASSERT_TRUE(other.has_value()) << other.error();
    auto closing = invoke("async_wait", R"({"key":"never"})");
    auto staying = platform_->window("other")->headless_webview().page_invoke(
        "async_wait", platform::JsonPayload{R"({"key":"later"})"});
    platform_->loop().run_until([&] { return gates_->waiting.load() == 2; },
                                std::chrono::seconds(60));
    ASSERT_EQ(gates_->waiting.load(), 2);
    platform_->window("main")->user_close();
    platform_->loop().run_until([&] { return gates_->waiting.load() == 1; },
                                std::chrono::seconds(60));
    EXPECT_EQ(gates_->waiting.load(), 1);
    EXPECT_FALSE(staying->answered());
    gates_->release("later");
    EXPECT_EQ(wait_reply(staying), R"(ok:"later")");
}

TEST_F(RouterTest, AThrowingBodyIsAnsweredAsAnErrorAndTheRoadGoesOn) {
    EXPECT_EQ(call("sync_throws"), R"(error:"command sync_throws failed: sync boom")");
    EXPECT_EQ(call("async_throws"), R"(error:"command async_throws failed: boom")");
    EXPECT_EQ(call("sync_echo", R"({"value":"after"})"), R"(ok:"after")");
}

TEST_F(RouterTest, AMissingStateStandsAlone) {
    EXPECT_EQ(
        call("needs_state", R"({"x":"y"})"),
        R"(error:"state not managed for field `thing` on command `needs_state`. You must call `.manage()` before using this command")");
}

TEST_F(RouterTest, AStateTheBodyCanDoWithoutNeverRefusesTheCall) {
    EXPECT_EQ(call("may_lack_state", R"({"x":"y"})"), R"(ok:"y: missing")");
    // Its JSON arguments are still read as the row says.
    EXPECT_EQ(
        call("may_lack_state", "{}"),
        R"(error:"invalid args `x` for command `may_lack_state`: command may_lack_state missing required key x")");
    app_->manage(std::make_shared<Unregistered>());
    EXPECT_EQ(call("may_lack_state", R"({"x":"y"})"), R"(ok:"y: there")");
}

TEST_F(RouterTest, NamesWithoutABodyAreNotFound) {
    EXPECT_EQ(call("unbound"), R"(error:"Command unbound not found")");
    EXPECT_EQ(call("Sync_echo", R"({"value":"x"})"), R"(error:"Command Sync_echo not found")");
    EXPECT_EQ(call("sync_echo ", R"({"value":"x"})"), R"(error:"Command sync_echo  not found")");
    EXPECT_TRUE(order_->empty());
}

// A road whose blocking pool has a single thread, which the test can hold.
class LongTextTest : public RouterTest {
protected:
    void SetUp() override {
        RouterTest::SetUp();
        app_->shutdown();
        AppOptions options;
        options.runtime.max_blocking_threads = 1;
        start(router_, options);
    }

    // `value` among arguments whose text is longer than the road reads in place.
    static std::string long_args(const std::string& value) {
        return R"({"value":")" + value + R"(","pad":")" + std::string(kReadInPlaceBytes, 'x') +
               R"("})";
    }
};

// A long text is read off the main thread, which meanwhile answers other calls; the synchronous
// calls still run one at a time in the order they arrived, the long one first.
TEST_F(LongTextTest, ALongTextIsReadOffTheMainThreadAndTheCallKeepsItsTurn) {
    HeldPool held(app_->runtime().blocking_pool());
    auto long_call = invoke("sync_echo", long_args("long"));
    auto short_call = invoke("sync_echo", R"({"value":"short"})");
    // The long text waits for the pool, and the short call for its turn behind it.
    EXPECT_FALSE(long_call->answered()) << "the long text was read where the call arrived";
    EXPECT_FALSE(short_call->answered()) << "a later call ran before an earlier one";
    // The main loop is free: another call comes and goes meanwhile.
    gates_->release("meanwhile");
    EXPECT_EQ(call("async_wait", R"({"key":"meanwhile"})"), R"(ok:"meanwhile")");
    EXPECT_FALSE(long_call->answered());
    held.release();
    EXPECT_EQ(wait_reply(long_call), R"(ok:"long")");
    EXPECT_EQ(wait_reply(short_call), R"(ok:"short")");
    EXPECT_EQ(*order_, (std::vector<std::string>{"long", "short"}));
}

// Each window's calls keep their own order: a long text of one window holds up that window's later
// calls, and no other window's.
TEST_F(LongTextTest, ALongTextOfOneWindowHoldsUpNoOtherWindow) {
    ASSERT_TRUE(app_->create_window(
        {.label = "doc-other", .title = "Other", .url = "app://localhost/other"}));
    HeldPool held(app_->runtime().blocking_pool());
    auto long_call = invoke("sync_echo", long_args("long"));
    auto behind = invoke("sync_echo", R"({"value":"behind"})");
    auto other = platform_->window("doc-other")
                     ->headless_webview()
                     .page_invoke("sync_echo", platform::JsonPayload{R"({"value":"other"})"});
    EXPECT_EQ(wait_reply(other), R"(ok:"other")");
    EXPECT_FALSE(long_call->answered());
    EXPECT_FALSE(behind->answered()) << "a later call of the window ran before its long one";
    held.release();
    EXPECT_EQ(wait_reply(long_call), R"(ok:"long")");
    EXPECT_EQ(wait_reply(behind), R"(ok:"behind")");
    EXPECT_EQ(*order_, (std::vector<std::string>{"other", "long", "behind"}));
}

// The same for a call's failures: a long text that does not read is answered in its turn, and an
// asynchronous command reads its long text in its task, off the runtime's workers.
TEST_F(LongTextTest, ALongTextIsAnsweredInItsTurnAndAnAsynchronousOneInItsTask) {
    HeldPool held(app_->runtime().blocking_pool());
    const std::string broken = "[" + std::string(kReadInPlaceBytes, ' ');
    auto unreadable = invoke("sync_echo", broken);
    auto after = invoke("sync_echo", R"({"value":"after"})");
    gates_->release("async");
    const std::string async_args =
        R"({"key":"async","pad":")" + std::string(kReadInPlaceBytes, 'x') + R"("})";
    auto in_task = invoke("async_wait", async_args);
    EXPECT_FALSE(unreadable->answered());
    EXPECT_FALSE(after->answered());
    EXPECT_FALSE(in_task->answered());
    held.release();
    const std::string refusal = wait_reply(unreadable);
    EXPECT_TRUE(refusal.starts_with(R"(error:"invalid JSON payload for command `sync_echo`: )"))
        << refusal;
    EXPECT_EQ(wait_reply(after), R"(ok:"after")");
    EXPECT_EQ(wait_reply(in_task), R"(ok:"async")");
}

TEST_F(RouterTest, UnreadablePayloadTextIsAnsweredAtOnce) {
    EXPECT_EQ(
        call("sync_echo", R"({"value":)"),
        R"(error:"invalid JSON payload for command `sync_echo`: EOF while parsing a value at line 1 column 9")");
    EXPECT_TRUE(order_->empty());
}

TEST(CommandAnswer, AnswersOnceAndADroppedCallAnswersAnError) {
    std::vector<std::string> replies;
    auto sink = [&](platform::InvokeReply reply) { replies.push_back(describe_reply(reply)); };
    {
        CommandAnswer answer(platform::invoke_responder("twice", sink));
        CommandAnswer moved = std::move(answer);
        std::move(moved).succeed(CommandJson(1));
        EXPECT_FALSE(moved.pending());  // NOLINT(bugprone-use-after-move): the point of the test
    }
    { CommandAnswer dropped(platform::invoke_responder("forgotten", sink)); }
    {
        CommandAnswer replaced(platform::invoke_responder("replaced", sink));
        replaced = CommandAnswer(platform::invoke_responder("other", sink));
        std::move(replaced).succeed_bytes({'o', 'k'});
    }
    EXPECT_EQ(replies, (std::vector<std::string>{
                           "ok:1",
                           R"(error:"command forgotten ended without an answer")",
                           R"(error:"command replaced ended without an answer")",
                           "bytes:ok",
                       }));
}

// A second answer is the body's mistake, which a debug build stops at (a release build ignores
// it): the page has its answer already.
TEST(CommandAnswerDeathTest, ASecondAnswerStopsADebugBuild) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto answer_twice = [] {
        std::vector<std::string> replies;
        CommandAnswer answer(platform::invoke_responder("twice", [&](platform::InvokeReply reply) {
            replies.push_back(describe_reply(reply));
        }));
        CommandAnswer moved = std::move(answer);
        std::move(moved).succeed(CommandJson(1));
        std::move(moved).fail("second");  // NOLINT(bugprone-use-after-move): the point of the test
        return replies;
    };
#ifndef NDEBUG
    EXPECT_DEATH(answer_twice(), "answered a reply that was already spent");
#else
    EXPECT_EQ(answer_twice(), std::vector<std::string>{"ok:1"});
#endif
}

}  // namespace
}  // namespace tavro
