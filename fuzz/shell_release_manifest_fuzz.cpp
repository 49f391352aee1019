// Fuzzes what the shell's self-update reads from the update server: the input is read as the
// release manifest (the strict JSON reading, the version under either name, pub_date, platforms or
// the top-level installer), and a manifest that reads is then asked for this platform's installer
// and ordered against fixed versions; the input is also verified as an installer against a key that
// signed nothing of it, and its trusted-comment rule applied. Every input must end in a value or an
// error.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "fuzz_check.h"
#include "shell_update/release_manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavro;
    using namespace tavro::shell_update;
    const std::string_view text = fuzz::as_text(data, size);

    // The development key of tests/data/updater; nothing here is signed with it.
    static const SignatureCheck check{
        base64::encode(
            std::string_view("untrusted comment: minisign public key 864CAA61F032AC1E\n"
                             "RWQerDLwYapMhtzExYmU+6ZRUXWu5xhrHll4I2NsDQnGnDQDbhBfahci\n")),
        true};
    TAVRO_FUZZ_EXPECT(!verify_installer(check, text, std::span(data, size), "0.1.14"),
                      "an unsigned input verified");
    (void)check_signed_version(text, "0.1.14", true);

    const auto release = read_release_manifest(text);
    if (!release) return 0;
    // A manifest that reads names a version that writes back as one that reads again the same.
    const std::string version = release->version.to_string();
    const auto again = parse_offered_version(version);
    TAVRO_FUZZ_EXPECT(again && *again == release->version, "the version does not read back",
                      version);
    TAVRO_FUZZ_EXPECT(!is_newer(release->version, release->version), "a version newer than itself",
                      version);
    const auto own = parse_offered_version("0.1.13");
    if (is_newer(release->version, *own)) {
        TAVRO_FUZZ_EXPECT(!is_newer(*own, release->version), "the order is not antisymmetric",
                          version);
    }
    // Either an installer for this platform, or the refusal; never both nor neither.
    const auto link = installer_for(*release, "linux-x86_64");
    if (link) {
        TAVRO_FUZZ_EXPECT(!link->url.href().empty(), "an installer without a URL");
    } else {
        TAVRO_FUZZ_EXPECT(release->platforms.has_value(), "no installer without platforms",
                          link.error());
    }
    return 0;
}
