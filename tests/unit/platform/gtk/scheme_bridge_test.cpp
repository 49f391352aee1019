// The bodies of the GTK scheme bridge: a request body is read off the main thread and no further
// than its limit; an answer body goes to WebKit in its own buffer. Needs no display; the sanitizer
// build reports a buffer that is leaked or freed twice.
#include "platform/gtk/scheme_bridge.h"

#include <fcntl.h>
#include <gio/gunixinputstream.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <thread>

#include "support/main_context.h"
#include "support/temp_dir.h"

namespace tavro::platform_gtk {
namespace {

// "bytes:{n}", "too large" or "error:{text}".
std::string describe(const BodyOutcome& outcome) {
    if (!outcome) return "error:" + outcome.error();
    if (!*outcome) return "too large";
    return "bytes:" + std::to_string((*outcome)->size());
}

// The loop the reading comes back to (its continuations run as the test pumps the context).
GtkMainLoop& loop() {
    static GtkMainLoop* const main_loop = new GtkMainLoop();
    return *main_loop;
}

std::string read_to_end(GInputStream* stream, std::size_t max_bytes) {
    std::optional<BodyOutcome> outcome;
    read_body_async(loop(), stream, max_bytes,
                    [&](BodyOutcome read) { outcome = std::move(read); });
    EXPECT_TRUE(testing::pump_main_context_until([&] { return outcome.has_value(); }));
    return outcome ? describe(*outcome) : "unanswered";
}

// A body is read up to one byte past its limit and no further.
TEST(ReadBodyAsync, AnswersTheWholeBodyOrStopsOneBytePastTheLimit) {
    testing::TempDir folder;
    constexpr std::size_t kLimit = 1024 * 1024;
    struct Row {
        std::size_t size;
        std::string outcome;
        std::size_t read_at_most;
    };
    const Row rows[] = {
        {0, "bytes:0", 0},
        {kLimit, "bytes:" + std::to_string(kLimit), kLimit},
        {kLimit + 1, "too large", kLimit + 1},
        {10 * kLimit, "too large", kLimit + 1},
    };
    for (const auto& row : rows) {
        const auto path = folder.path() / ("body-" + std::to_string(row.size));
        std::ofstream(path, std::ios::binary) << std::string(row.size, 'b');
        GFile* file = g_file_new_for_path(path.c_str());
        GFileInputStream* stream = g_file_read(file, nullptr, nullptr);
        ASSERT_NE(stream, nullptr);
        EXPECT_EQ(read_to_end(G_INPUT_STREAM(stream), kLimit), row.outcome) << row.size;
        EXPECT_LE(g_seekable_tell(G_SEEKABLE(stream)), static_cast<goffset>(row.read_at_most))
            << row.size;
        g_object_unref(stream);
        g_object_unref(file);
    }
    // No stream: an empty body, at once.
    std::optional<BodyOutcome> none;
    read_body_async(loop(), nullptr, kLimit, [&](BodyOutcome read) { none = std::move(read); });
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(describe(*none), "bytes:0");
    // A stream that cannot be read.
    const int write_only = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    GInputStream* broken = g_unix_input_stream_new(write_only, TRUE);
    EXPECT_EQ(read_to_end(broken, kLimit).rfind("error:reading the request body: ", 0), 0u);
    g_object_unref(broken);
}

// The body arrives only once the main loop has run: a reader on the main thread would wait for it
// forever (the safety net then closes the pipe, and the body comes back short).
TEST(ReadBodyAsync, ReadsOffTheMainThreadWhileTheLoopRuns) {
    int pipe_ends[2];
    ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
    GInputStream* stream = g_unix_input_stream_new(pipe_ends[0], TRUE);
    struct Writer {
        int fd;
        std::atomic<bool> closed{false};
        void finish(const char* text) {
            if (closed.exchange(true)) return;
            ASSERT_EQ(::write(fd, text, std::strlen(text)),
                      static_cast<ssize_t>(std::strlen(text)));
            ::close(fd);
        }
    } writer{pipe_ends[1]};
    std::thread safety_net([&] {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!writer.closed.load() && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        writer.finish("");
    });
    // Only the loop writes the body.
    g_idle_add(
        [](gpointer data) -> gboolean {
            static_cast<Writer*>(data)->finish("from the loop");
            return G_SOURCE_REMOVE;
        },
        &writer);
    EXPECT_EQ(read_to_end(stream, 1024), "bytes:13");
    safety_net.join();
    g_object_unref(stream);
}

// The key no page can know: 128 fresh random bits each time, as a header value.
TEST(MakeBodyKey, IsFreshEachTimeAndAHeaderValue) {
    const std::string first = make_body_key();
    const std::string second = make_body_key();
    EXPECT_EQ(first.size(), 22u) << first;
    EXPECT_NE(first, second);
    for (const char c : first) {
        EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << first;
    }
}

TEST(OwningGBytes, TakesTheBufferOverWithoutACopy) {
    platform::Bytes body(4u * 1024 * 1024, 0x5a);
    const std::uint8_t* buffer = body.data();
    GBytes* bytes = owning_gbytes(std::move(body));
    gsize size = 0;
    EXPECT_EQ(g_bytes_get_data(bytes, &size), buffer);
    EXPECT_EQ(size, 4u * 1024 * 1024);
    // A second holder keeps the buffer after the first reference is gone.
    GBytes* shared = g_bytes_ref(bytes);
    g_bytes_unref(bytes);
    EXPECT_EQ(static_cast<const std::uint8_t*>(g_bytes_get_data(shared, nullptr))[size - 1], 0x5a);
    g_bytes_unref(shared);

    GBytes* empty = owning_gbytes({});
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(g_bytes_get_size(empty), 0u);
    g_bytes_unref(empty);
}

}  // namespace
}  // namespace tavro::platform_gtk
