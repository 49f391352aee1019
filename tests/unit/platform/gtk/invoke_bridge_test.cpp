// The pure parts of the GTK page bridge: the origin a page's requests to the bridge's scheme must
// come from, which is also the allow-origin header of their answers; and where a long text is cut
// into the pieces a page takes. Needs no display.
#include "platform/gtk/invoke_bridge.h"

#include <gtest/gtest.h>

#include "platform/gtk/bridge_script.h"

namespace tavro::platform_gtk {
namespace {

TEST(PageRequestOrigin, IsWhatWebKitSendsAsTheOriginHeader) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"app://localhost/bridge.html", "app://localhost"},
        {"app://localhost", "app://localhost"},
        {"app://localhost?x=/y#z", "app://localhost"},
        {"app://localhost:8080/x", "app://localhost:8080"},
        // Credentials are no part of an origin.
        {"app://user:pw@localhost/x", "app://localhost"},
        {"app://user@localhost:8080/x", "app://localhost:8080"},
        // Special schemes: the host lower-cased, the default port dropped.
        {"HTTPS://Example.COM:443/a", "https://example.com"},
        {"http://example.com:8080/a", "http://example.com:8080"},
        // A blob page has the origin of the page that made it.
        {"blob:app://localhost/0b5e-41", "app://localhost"},
        {"blob:https://example.com/0b5e-41", "https://example.com"},
        // No host, or no URL: no origin.
        {"about:blank", ""},
        {"about:srcdoc", ""},
        {"app:/x", ""},
        {"file:///etc/passwd", ""},
        {"blob:about:blank", ""},
        {"", ""},
        {"not a url", ""},
        {"app://loc al/x", ""},
    };
    for (const auto& [url, origin] : cases) {
        EXPECT_EQ(page_request_origin(url), origin) << url;
    }
}

// Each piece is a text of its own (never cut inside a character of UTF-8), at most kTextPieceBytes
// long, and the pieces joined are the text; the count is the pieces cut.
TEST(TextPieces, CutNoCharacterAndMakeTheWholeText) {
    const std::size_t edge = kTextPieceBytes;
    struct Row {
        const char* what;
        std::string text;
    };
    const Row rows[] = {
        {"empty", ""},
        {"one piece exactly", std::string(edge, 'a')},
        {"one byte over", std::string(edge + 1, 'a')},
        {"a two-byte character across the edge", std::string(edge - 1, 'a') + "é" + "b"},
        {"a three-byte character across the edge", std::string(edge - 2, 'a') + "€" + "b"},
        {"a four-byte character across the edge", std::string(edge - 1, 'a') + "😀" + "b"},
        {"many pieces of characters",
         [] {
             std::string text;
             while (text.size() < 5 * kTextPieceBytes) text += "aé€😀";
             return text;
         }()},
    };
    for (const auto& row : rows) {
        std::string joined;
        std::size_t count = 0;
        std::size_t at = 0;
        do {
            const std::size_t end = text_piece_end(row.text, at);
            EXPECT_LE(end - at, kTextPieceBytes) << row.what;
            EXPECT_TRUE(end == row.text.size() ||
                        (static_cast<unsigned char>(row.text[end]) & 0xC0) != 0x80)
                << row.what << ": cut inside a character at " << end;
            joined.append(row.text, at, end - at);
            at = end;
            ++count;
        } while (at < row.text.size());
        EXPECT_EQ(joined, row.text) << row.what;
        EXPECT_EQ(text_piece_count(row.text), count) << row.what;
    }
}

}  // namespace
}  // namespace tavro::platform_gtk
