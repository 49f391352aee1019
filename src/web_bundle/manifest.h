// The signed manifest of a web bundle ("latest.json" with its minisign signature
// "latest.json.minisig"): reading, verification and the decision whether it applies here.
//
// `verify_manifest`, in this order, the first failure ending it:
//   1. a manifest over 65,536 bytes: BadManifest "too large", before anything is decoded;
//   2. the signature document is decoded once (minisign four-line form); undecodable: BadSignature;
//   3. each key text in turn, trimmed of White_Space, is decoded (a key that does not decode is
//      passed over) and tried: the key ids must agree, the signature must be prehashed ("ED"), and
//      both the signature over the BLAKE2b-512 digest of the exact bytes and the global signature
//      over signature and trusted comment must verify; the first key that verifies ends the loop;
//   4. no key verified (an empty list included): BadSignature;
//   5. only now are the bytes read as JSON, strictly (base/json_reader.h), as an object of the nine
//      fields or an array of nine strings; a failure is BadManifest with the reader's whole message;
//   6. the fields are tested: `version` a bundle version ("version `{}`"), `min_shell` a shell
//      version ("min_shell `{}`"), `sha256` 64 hexadecimal digits in either case ("sha256"),
//      `expires` an RFC 3339 date-time ("expires `{}`"), `channel` and `platform` not empty
//      ("channel/platform");
//   7. the `Manifest`.
//
// `evaluate_manifest`, the first rule that applies giving the result:
//   1. `expires` does not parse: BadManifest "expires";
//   2. the target's time is at or after that instant: Expired, with the text as written;
//   3. `channel` differs from the target's, byte for byte: WrongTarget "channel `{}`, this shell
//      follows `{}`";
//   4. `platform` is neither "any" nor the target's platform: WrongTarget "platform `{}`, this is
//      `{}`";
//   5. `version` does not parse: BadManifest "version";
//   6. the target's shell version does not parse: it counts as 0.0.0;
//   7. `min_shell` does not parse: BadManifest "min_shell";
//   8. `min_shell` is above the target's shell version: ShellUpdateNeeded;
//   9. the failed version's text equals `version` byte for byte: FailedBefore;
//   10. the newest known version, "0000.00.00-0" when there is none; a text that does not parse
//       lets the manifest through;
//   11. `version` is not above it: NotNewer, naming both texts;
//   12. success: the bundle is to be downloaded and installed.
//
// Pure functions; no file, no lock, no state between calls; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/time.h"
#include "config/application_config.h"
#include "update_source/bundle_error.h"

namespace tavro::json {
template <class T>
class RecordFields;
}  // namespace tavro::json

namespace tavro::web_bundle {

// The most "latest.json" may hold.
inline constexpr std::size_t kMaxManifestBytes = 65'536;
// What a missing newest known version compares as.
inline constexpr std::string_view kNoVersion = "0000.00.00-0";
// The platform name a manifest may use to apply to every platform.
inline constexpr std::string_view kAnyPlatform = "any";

struct Manifest {
    std::string version;     // the bundle's version; names its folder
    std::string web_commit;  // carried, never read
    std::string min_shell;   // the lowest shell version that may run the bundle
    std::string sha256;      // the zip's digest, 64 hexadecimal digits
    std::string url;         // where the zip is, resolved against the channel URL
    std::string created;     // carried, never read
    std::string channel;     // the channel it was published for
    std::string platform;    // "any" or a platform name
    std::string expires;     // RFC 3339; refused from that instant on

    friend bool operator==(const Manifest&, const Manifest&) = default;

    static const json::RecordFields<Manifest>& json_fields();
};

// What a manifest is judged against.
struct UpdateTarget {
    std::string shell_version;
    std::string channel;
    std::string platform;
    Timestamp now;
};

// The public keys whose signatures on a manifest are trusted, as base64 key texts: the one key of
// the web bundles, the "pubkey" of the "webBundle" settings (the standard base64 text of a whole
// minisign public-key file). The "updater" settings, whose key signs the shell's installers, are
// never read here, so the two may differ. Empty when the setting is missing or holds no key, so
// that every manifest is then refused.
[[nodiscard]] std::vector<std::string> trusted_bundle_keys(const config::ApplicationConfig& config);

[[nodiscard]] Result<Manifest, update_source::BundleError> verify_manifest(
    std::span<const std::uint8_t> manifest, std::string_view signature,
    std::span<const std::string> keys);

// Steps 5 to 7 of `verify_manifest` alone: the bytes read as a `Manifest`, its fields tested.
// Only for bytes whose signature has verified (and for fuzzing the reader).
[[nodiscard]] Result<Manifest, update_source::BundleError> read_manifest(
    std::span<const std::uint8_t> manifest);

[[nodiscard]] Result<void, update_source::BundleError> evaluate_manifest(
    const Manifest& manifest, const std::optional<std::string>& newest_known,
    const std::optional<std::string>& failed_version, const UpdateTarget& target);

// 64 hexadecimal digits, either case.
[[nodiscard]] bool is_sha256_text(std::string_view text);

}  // namespace tavro::web_bundle
