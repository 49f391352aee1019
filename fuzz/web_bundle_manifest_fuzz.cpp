// Fuzzes what the update check does with the two bodies it fetches: the input is read as the
// signature document (minisign's four lines) and, on its own, as the manifest "latest.json" (the
// strict JSON reading and the field tests), which is then judged against a fixed target. Every
// input must end in a value or an error.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/minisign.h"
#include "base/time.h"
#include "web_bundle/bundle_version.h"
#include "web_bundle/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavro;
    using namespace tavro::web_bundle;
    const std::span<const std::uint8_t> bytes(data, size);
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    (void)minisign::decode_signature(text);
    static const std::vector<std::string> keys{
        "RWQerDLwYapMhtzExYmU+6ZRUXWu5xhrHll4I2NsDQnGnDQDbhBfahci"};
    if (verify_manifest(bytes, text, keys)) __builtin_trap();  // nothing here is signed

    const auto manifest = read_manifest(bytes);
    if (!manifest) return 0;
    // A manifest past the field tests holds what they promise.
    if (!is_bundle_version(manifest->version) || !parse_shell_version(manifest->min_shell) ||
        !is_sha256_text(manifest->sha256) || manifest->channel.empty() ||
        manifest->platform.empty()) {
        __builtin_trap();
    }
    const UpdateTarget target{"0.1.13", "stable", "linux", Timestamp{1'800'000'000, 0}};
    (void)evaluate_manifest(*manifest, std::nullopt, std::nullopt, target);
    (void)evaluate_manifest(*manifest, manifest->version, manifest->version, target);
    return 0;
}
