// The context thread: the context is built on a thread with an 8 MiB stack, and a failure to start
// that thread or to build the context ends the process with exit code 101 and one line.
#include "config/context_thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/png.h"

namespace tavro::config {
namespace {

// run_context_thread runs the given builder and returns its context, or else an error carrying a
// kind and a message.
TEST(ContextThread, BuildsTheShippedContext) {
    auto context = run_context_thread(generated_context);
    ASSERT_TRUE(context) << context.error().message;
    EXPECT_EQ(context->config.identifier, "inc.qorv.tavro");
}

TEST(ContextThread, TheContextHoldsTheIconFileAsThirtyTwoSquareRgba) {
    const auto context = generated_context();
    ASSERT_TRUE(context) << context.error();
    // The icon is held decoded as RGBA pixels, not as PNG bytes.
    const RgbaImage& icon = context->window_icon;
    EXPECT_EQ(icon.width, 32u);
    EXPECT_EQ(icon.height, 32u);
    EXPECT_TRUE(icon.has_consistent_size());
    // The compiled-in bytes are those of the file in icons/, which the bundle record names too.
    EXPECT_EQ(embedded_config().window_icon.name, "icons/32x32.png");
    // TAVRO_SOURCE_DIR is pasted in as a string literal, giving the icon's path in the source
    // tree. The decoded file must equal the context's icon pixel for pixel.
    std::ifstream in(TAVRO_SOURCE_DIR "/icons/32x32.png", std::ios::binary);
    const std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(in)),
                                         std::istreambuf_iterator<char>());
    EXPECT_EQ(icon, png::decode_png(file).value());
    const auto& bundle = context->config.bundle.icons;
    // The same path must also appear among the bundle's icon names.
    EXPECT_NE(std::find(bundle.begin(), bundle.end(), "icons/32x32.png"), bundle.end());
}

TEST(ContextThread, TheBuilderRunsOnItsOwnThreadWithAnEightMebibyteStack) {
    const std::thread::id caller = std::this_thread::get_id();
    std::thread::id builder_thread;
    std::size_t stack_size = 0;
    // The builder writes the caller's locals by reference. Reading them after the call relies on
    // run_context_thread having run the builder to completion before it returns.
    auto context = run_context_thread([&]() -> Result<ApplicationContext> {
        builder_thread = std::this_thread::get_id();
        pthread_attr_t attributes;
        // pthread_getattr_np reports the running thread's stack. If it fails, stack_size stays 0
        // and the check below fails.
        if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
            pthread_attr_getstacksize(&attributes, &stack_size);
            pthread_attr_destroy(&attributes);
        }
        return generated_context();
    });
    ASSERT_TRUE(context) << context.error().message;
    EXPECT_NE(builder_thread, caller);
    // The check is at least rather than equal, since the system may round a requested stack size
    // up.
    EXPECT_GE(stack_size, kContextThreadStackSize);
}

TEST(ContextThread, ABuilderErrorIsAFailedBuild) {
    auto context =
        run_context_thread([]() -> Result<ApplicationContext> { return fail("bad file"); });
    ASSERT_FALSE(context);
    EXPECT_EQ(context.error().kind, ContextThreadError::Kind::BuildFailed);
    // A builder error keeps its own text after a fixed prefix.
    EXPECT_EQ(context.error().message,
              "the generated start-up context failed during creation: bad file");
}

TEST(ContextThread, AnExceptionIsAFailedBuildNotATermination) {
    auto context = run_context_thread(
        []() -> Result<ApplicationContext> { throw std::runtime_error("boom"); });
    ASSERT_FALSE(context);
    EXPECT_EQ(context.error().kind, ContextThreadError::Kind::BuildFailed);
    // A thrown exception is caught and reported as a failed build, with panicked: before its
    // what() text, instead of terminating the process.
    EXPECT_EQ(context.error().message,
              "the generated start-up context failed during creation: panicked: boom");
}

TEST(ContextThread, ABrokenCompiledInFileNamesItself) {
    const EmbeddedFile capabilities[] = {
        {"capabilities/broken.json",
         R"({"identifier":"b","windows":["main"],"permissions":["allow-fly"]})"}};
    EmbeddedConfig files = embedded_config();
    files.capabilities = capabilities;
    // build_context builds from the given files and command table, so a replaced capability list
    // shows how its errors read. A bad permission names the capability's identifier, while a
    // misspelt field names the file path.
    const auto context = build_context(files, commands::command_table);
    ASSERT_FALSE(context);
    EXPECT_EQ(context.error(), "capability `b`: unknown permission `allow-fly`");

    const EmbeddedFile misspelt[] = {
        {"capabilities/misspelt.json", R"({"identifier":"m","window":[]})"}};
    files.capabilities = misspelt;
    const auto second = build_context(files, commands::command_table);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "capabilities/misspelt.json: unknown field `window`");
}

TEST(ContextThread, AnIconThatDoesNotDecodeFailsTheBuildNamingTheIcon) {
    const EmbeddedConfig shipped = embedded_config();
    const std::uint8_t not_png[] = {'G', 'I', 'F', '8', '9', 'a'};
    struct Case {
        std::span<const std::uint8_t> bytes;
        std::string error;
    };
    const Case cases[] = {
        {{}, "icons/32x32.png: empty input"},
        {not_png, "icons/32x32.png: not a PNG file"},
        {shipped.window_icon.bytes.first(40), "icons/32x32.png: read beyond end of data"},
    };
    // Each case replaces only the icon bytes: with no bytes, with another format, or with the
    // shipped PNG cut to its first 40 bytes. Each error is the decoder's message after the icon's
    // name.
    for (const Case& c : cases) {
        EmbeddedConfig files = shipped;
        files.window_icon.bytes = c.bytes;
        const auto context = build_context(files, commands::command_table);
        ASSERT_FALSE(context) << c.error;
        EXPECT_EQ(context.error(), c.error);
    }
}

TEST(ContextThread, AThreadTheSystemRefusesIsReported) {
    // No system gives a thread a stack of half the address space.
    auto context =
        run_context_thread(generated_context, std::numeric_limits<std::size_t>::max() / 2);
    ASSERT_FALSE(context);
    EXPECT_EQ(context.error().kind, ContextThreadError::Kind::ThreadNotStarted);
    EXPECT_TRUE(context.error().message.starts_with("unable to create thread with 8MiB stack: "))
        << context.error().message;
}

TEST(ContextThreadDeathTest, AFailedBuildEndsTheProcessWithCode101) {
    // The threadsafe style starts the death test by re-running the test binary instead of forking
    // this process, because the code under test starts a thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The anchored pattern requires stderr to hold exactly the failure text followed by one
    // newline.
    EXPECT_EXIT(
        (void)load_context_or_exit([]() -> Result<ApplicationContext> { return fail("bad file"); }),
        testing::ExitedWithCode(101),
        "^the generated start-up context failed during creation: bad file\n$");
}

TEST(ContextThread, LoadingTheShippedContextReturnsIt) {
    // With no argument, the shipped builder is used, and on success the context is returned
    // instead of the process ending.
    const ApplicationContext context = load_context_or_exit();
    EXPECT_EQ(context.package_info.name, "Tavro");
}

}  // namespace
}  // namespace tavro::config
