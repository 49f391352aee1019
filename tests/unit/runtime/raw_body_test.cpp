// A raw body on its way in pieces: what its reader gets, when its writer is held back, and how
// either end stopping reaches the other.
#include "runtime/raw_body.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tavro::platform {
namespace {

using Bytes = RawBody::Bytes;

// What one ask of the reader got: the piece's text, "end", "error: ..." or nothing yet.
struct Taken {
    std::optional<std::string> got;
};

std::string text_of(const RawBody::Piece& piece) {
    if (!piece) return "error: " + piece.error();
    if (!piece->has_value()) return "end";
    return std::string((*piece)->begin(), (*piece)->end());
}

std::shared_ptr<Taken> ask(RawBody& body) {
    auto taken = std::make_shared<Taken>();
    body.next([taken](RawBody::Piece piece) { taken->got = text_of(piece); });
    return taken;
}

std::string take(RawBody& body) {
    auto taken = ask(body);
    return taken->got.value_or("nothing yet");
}

Bytes bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

TEST(RawBody, AWholeBodyGivesItsBytesThenItsEnd) {
    auto body = RawBody::whole(bytes("hello"));
    EXPECT_EQ(body->size(), 5u);
    EXPECT_EQ(take(*body), "hello");
    EXPECT_EQ(take(*body), "end");
    EXPECT_EQ(take(*body), "end");
    auto empty = RawBody::whole({});
    EXPECT_EQ(take(*empty), "end");
}

TEST(RawBody, TheReaderGetsEachPieceAsItComesAndTheEndOnceItIsWhole) {
    auto [body, writer] = RawBody::coming(6);
    auto waiting = ask(*body);
    EXPECT_FALSE(waiting->got) << "nothing has come yet";
    EXPECT_EQ(writer.body().add(bytes("abc")), RawBody::Added::More);
    EXPECT_EQ(waiting->got, "abc");
    EXPECT_EQ(writer.body().add(bytes("")), RawBody::Added::More) << "an empty piece is nothing";
    EXPECT_EQ(writer.body().add(bytes("de")), RawBody::Added::More);
    EXPECT_EQ(writer.body().add(bytes("f")), RawBody::Added::More);
    EXPECT_EQ(take(*body), "de");
    EXPECT_EQ(take(*body), "f");
    EXPECT_EQ(take(*body), "end");
    // Whole: the writer adds nothing more, and going away fails nothing.
    EXPECT_EQ(writer.body().add(bytes("g")), RawBody::Added::Refused);
    writer = {};
    EXPECT_EQ(take(*body), "end");
}

// Each way a body stops before it is whole, and what each end learns of it.
TEST(RawBody, ABodyThatStopsTellsTheOtherEnd) {
    struct Case {
        const char* what;
        std::function<void(RawBody::Writer&, RawBody&)> stop;
        const char* reader_gets;
    };
    const Case cases[] = {
        {"the writer adds more than was announced",
         [](RawBody::Writer& writer, RawBody&) {
             EXPECT_EQ(writer.body().add(bytes("xyz")), RawBody::Added::Refused);
         },
         "error: the body is longer than its announced length"},
        {"the writer fails it",
         [](RawBody::Writer& writer, RawBody&) { writer.body().fail("gone"); }, "error: gone"},
        {"the writer goes", [](RawBody::Writer& writer, RawBody&) { writer = {}; },
         "error: the page stopped sending the body"},
        {"the reader stops it", [](RawBody::Writer&, RawBody& body) { body.stop(); },
         "error: the body was no longer wanted"},
    };
    for (const auto& c : cases) {
        auto [body, writer] = RawBody::coming(4);
        RawBody& written = writer.body();
        EXPECT_EQ(written.add(bytes("ab")), RawBody::Added::More) << c.what;
        std::optional<bool> wanted;
        c.stop(writer, *body);
        // What it held is gone with it; the writer is refused and told it is wanted no more.
        EXPECT_EQ(take(*body), c.reader_gets) << c.what;
        EXPECT_EQ(written.add(bytes("c")), RawBody::Added::Refused) << c.what;
        written.when_wanted([&wanted](bool more) { wanted = more; });
        EXPECT_EQ(wanted, false) << c.what;
    }
}

TEST(RawBody, AWriterIsHeldBackWhileTheReaderHasMuchUnreadAndWokenWhenItReads) {
    constexpr std::size_t kPiece = RawBody::kHeldBytes / 4;
    auto [body, writer] = RawBody::coming(8 * kPiece);
    RawBody& written = writer.body();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(written.add(Bytes(kPiece, 'a')), RawBody::Added::More);
    EXPECT_EQ(written.add(Bytes(kPiece, 'b')), RawBody::Added::Full);
    // A writer with several pieces on their way waits for each.
    std::optional<bool> wanted;
    std::optional<bool> also_wanted;
    written.when_wanted([&wanted](bool more) { wanted = more; });
    written.when_wanted([&also_wanted](bool more) { also_wanted = more; });
    EXPECT_FALSE(wanted) << "the reader has not read yet";
    EXPECT_FALSE(also_wanted);
    // The reader reads on another thread; the writer is woken there, for each of its waits.
    std::thread([&body] { (void)take(*body); }).join();
    EXPECT_EQ(wanted, true);
    EXPECT_EQ(also_wanted, true);
    // A writer that asks while there is room is answered at once.
    std::optional<bool> again;
    written.when_wanted([&again](bool more) { again = more; });
    EXPECT_EQ(again, true);
    // Stopping wakes a held writer with no.
    EXPECT_EQ(written.add(Bytes(kPiece, 'c')), RawBody::Added::Full);
    std::optional<bool> stopped;
    written.when_wanted([&stopped](bool more) { stopped = more; });
    body->stop();
    EXPECT_EQ(stopped, false);
}

}  // namespace
}  // namespace tavro::platform
