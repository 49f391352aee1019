// Where the GTK backend makes what it hands WebKit for a long answer: the envelope of a script
// message's reply is made off the main thread, whichever thread gives the answer, and the main
// thread only hands it over. A real WebKit page checks every answer.
//
// The program counts the main thread's C++ allocations of a long answer's size: this file replaces
// the global allocation functions (over malloc and free), which count while a test watches.
// WebKit's and JavaScriptCore's own copies of the answer (the JavaScript string, the message to the
// page) come from malloc and are not counted: they are the part that must run on the main thread.
// So this program runs alone, apart from the other tests of the backend. Needs a display and a
// session bus (scripts/with-desktop-session.sh); skipped without them.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <new>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "base/json_writer.h"
#include "platform/gtk/gtk_platform.h"
#include "platform/gtk/invoke_bridge.h"
#include "runtime/app.h"
#include "support/temp_dir.h"

namespace {

// A block this large is an answer's text (or its envelope); nothing else the main thread does for
// the page here comes near it.
constexpr std::size_t kLongBlockBytes = 16u * 1024 * 1024;

std::atomic<bool> g_watching{false};
std::atomic<std::thread::id> g_watched_thread{};
std::atomic<int> g_long_blocks{0};

void* allocate(std::size_t size, std::size_t alignment) {
    if (size >= kLongBlockBytes && g_watching.load(std::memory_order_relaxed) &&
        std::this_thread::get_id() == g_watched_thread.load(std::memory_order_relaxed)) {
        g_long_blocks.fetch_add(1);
    }
    if (size == 0) size = 1;
    void* block =
        alignment <= alignof(std::max_align_t)
            ? std::malloc(size)
            : std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
    return block;
}

void* allocate_or_throw(std::size_t size, std::size_t alignment) {
    if (void* block = allocate(size, alignment)) return block;
    throw std::bad_alloc();
}

}  // namespace

// The replaceable allocation functions, every form, so that each block's new and delete agree.
void* operator new(std::size_t size) {
    return allocate_or_throw(size, 0);
}
void* operator new[](std::size_t size) {
    return allocate_or_throw(size, 0);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
    return allocate_or_throw(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return allocate_or_throw(size, static_cast<std::size_t>(alignment));
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return allocate(size, 0);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return allocate(size, 0);
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return allocate(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return allocate(size, static_cast<std::size_t>(alignment));
}
void operator delete(void* block) noexcept {
    std::free(block);
}
void operator delete[](void* block) noexcept {
    std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
    std::free(block);
}
void operator delete[](void* block, std::size_t) noexcept {
    std::free(block);
}
void operator delete(void* block, std::align_val_t) noexcept {
    std::free(block);
}
void operator delete[](void* block, std::align_val_t) noexcept {
    std::free(block);
}
void operator delete(void* block, std::size_t, std::align_val_t) noexcept {
    std::free(block);
}
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept {
    std::free(block);
}
void operator delete(void* block, const std::nothrow_t&) noexcept {
    std::free(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
    std::free(block);
}
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept {
    std::free(block);
}
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept {
    std::free(block);
}

namespace tavro::platform_gtk {
namespace {

constexpr int kTestTimeoutSeconds = 240;
constexpr std::size_t kLongAnswerBytes = kLongBlockBytes + 1024 * 1024;

// Long answers of every kind, given from another thread and on the main thread, each checked;
// then a long answer and a short one given on the main thread, which reach the page in that order.
constexpr std::string_view kAnswersPage = R"(<!doctype html><body><script>
    (async () => {
      const bridge = window.__TAVRO__;
      const size = %SIZE%;
      const results = {};
      for (const where of ["worker", "main"]) {
        const value = await bridge.invoke("long_answer", { where, kind: "json" });
        results[where + " json"] = typeof value === "string" && value.length === size &&
            value[0] === "a" && value[size - 1] === "z";
        const bytes = await bridge.invoke("long_answer", { where, kind: "bytes" });
        results[where + " bytes"] = bytes instanceof ArrayBuffer && bytes.byteLength === size &&
            new Uint8Array(bytes)[size - 1] === 7;
        try {
          await bridge.invoke("long_answer", { where, kind: "error" });
          results[where + " error"] = "resolved";
        } catch (error) {
          results[where + " error"] = typeof error === "string" && error.length === size;
        }
      }
      const order = [];
      await Promise.all([
        bridge.invoke("long_answer", { where: "main", kind: "json" }).then(() => order.push("long")),
        bridge.invoke("short_answer").then(() => order.push("short")),
      ]);
      results.order = order.join(",") === "long,short" || order.join(",");
      await bridge.invoke("report", { results });
    })();
  </script></body>)";

class GtkAnswerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test runs in a process of its own, so the variables need no restoring.
        ::setenv("XDG_DATA_HOME", (folder_ / "data").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (folder_ / "cache").c_str(), 1);
        auto platform = GtkPlatform::create({});
        if (!platform) GTEST_SKIP() << "no desktop session: " << platform.error();
        app_ = App::create(std::move(*platform), {});
    }
    void TearDown() override {
        if (app_) app_->shutdown();
    }

    testing::TempDir temp_;
    const std::filesystem::path folder_ = temp_.path();
    AppHandle app_;
};

TEST_F(GtkAnswerTest, ALongAnswerIsMadeReadyOffTheMainThreadAndKeepsItsOrder) {
    // Made before the page runs, so that answering only moves them.
    std::map<std::string, std::vector<platform::InvokeReply>> answers;
    std::string text(kLongAnswerBytes, 'a');
    text.back() = 'z';
    const std::string json_text = json::to_json_string_literal(text);
    for (int i = 0; i < 3; ++i)
        answers["json"].emplace_back(platform::InvokeSuccessJson{json_text});
    for (int i = 0; i < 2; ++i) {
        answers["error"].emplace_back(platform::InvokeError{json_text});
        platform::Bytes bytes(kLongAnswerBytes, 0);
        bytes.back() = 7;
        answers["bytes"].emplace_back(platform::InvokeSuccessBytes{std::move(bytes)});
    }
    std::optional<nlohmann::json> report;
    app_->set_command_handler([&](platform::InvokeRequest request,
                                  platform::InvokeResponder respond) {
        const auto* json = std::get_if<platform::JsonPayload>(&request.payload);
        const auto args = nlohmann::json::parse(json != nullptr ? json->text : "", nullptr, false);
        if (request.command == "long_answer" && args.is_object()) {
            auto& kind = answers[args.value("kind", "")];
            ASSERT_FALSE(kind.empty());
            platform::InvokeReply reply = std::move(kind.back());
            kind.pop_back();
            if (args.value("where", "") == "worker") {
                std::thread([reply = std::move(reply), respond = std::move(respond)]() mutable {
                    respond(std::move(reply));
                }).detach();
            } else {
                respond(std::move(reply));
            }
        } else if (request.command == "short_answer") {
            respond(platform::InvokeSuccessJson{"1"});
        } else if (request.command == "report" && args.is_object()) {
            report = args["results"];
            respond(platform::InvokeSuccessJson{"null"});
            app_->exit(0);
        }
    });
    std::string page(kAnswersPage);
    page.replace(page.find("%SIZE%"), 6, std::to_string(kLongAnswerBytes));
    ASSERT_TRUE(app_->platform().windows().register_scheme("app", [&page](platform::SchemeRequest
                                                                              request,
                                                                          platform::SchemeResponder
                                                                              respond) {
        if (request.url != "app://localhost/answers.html") {
            respond({404, {{"Content-Type", "text/plain"}}, {}});
            return;
        }
        respond({200, {{"Content-Type", "text/html"}}, platform::Bytes(page.begin(), page.end())});
    }));
    ASSERT_TRUE(app_->create_window(
        {.label = "main", .title = "Answers", .url = "app://localhost/answers.html"}));
    const guint watchdog = g_timeout_add_seconds(
        kTestTimeoutSeconds,
        [](gpointer app) -> gboolean {
            static_cast<App*>(app)->exit(1);
            return G_SOURCE_REMOVE;
        },
        app_.get());

    g_watched_thread = std::this_thread::get_id();
    g_watching = true;
    const int exit_code = app_->run();
    g_watching = false;
    g_source_remove(watchdog);

    EXPECT_EQ(exit_code, 0) << "the page did not report within " << kTestTimeoutSeconds << " s";
    EXPECT_EQ(g_long_blocks.load(), 0) << "the main thread made a block of a long answer's size";
    ASSERT_TRUE(report.has_value() && report->is_object());
    EXPECT_EQ(report->size(), 7u) << report->dump();
    for (const auto& [name, outcome] : report->items()) {
        EXPECT_EQ(outcome, true) << name << ": " << outcome.dump();
    }
}

}  // namespace
}  // namespace tavro::platform_gtk
