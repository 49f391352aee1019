// The bodies of the GTK scheme bridge: an answer body goes to WebKit in its own buffer. Needs no
// display; the sanitizer build reports a buffer that is leaked or freed twice.
#include "platform/gtk/scheme_bridge.h"

#include <gtest/gtest.h>

namespace tavro::platform_gtk {
namespace {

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
