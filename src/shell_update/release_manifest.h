// The shell's release manifest, the order of shell versions, and the checks of a downloaded
// installer's signature: everything of the self-update that reads outside input, with no I/O.
//
// The manifest ("latest.json" under the channel's "desktop" folder) is one JSON object. Members it
// does not list are ignored:
//   "version" (or, under its other name, "name"): the newest shell version; leading "v"s dropped,
//       the rest a semantic version;
//   "notes": text, ignored; "pub_date": an RFC 3339 time, which must parse when present;
//   "platforms": platform key -> {"url", "signature"}, both required, the url absolute;
//   "url", "signature": the installer for every platform, required when "platforms" is absent.
// Reading fails with the JSON reader's message (a missing field named in backquotes, a position at
// the end), the version parser's, "invalid value for `pub_date`: {}", the URL parser's, or "the
// `url` field was not set on the updater response" / "the `signature` field ...".
//
// Version order (`is_newer`): semantic-version precedence, and where that finds two versions equal,
// build metadata decides: none ranks below some, and build identifiers compare as pre-release ones.
//
// Installer signatures (`verify_installer`): the configured public-key file (base64), the
// signature file (base64), either minisign algorithm, the key id, the global signature; then the
// signed version: the first TAB-separated field of the trusted comment that starts with "version:"
// must name the announced version, and a comment without such a field is refused only when the
// signed version is required.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/time.h"
#include "base/url.h"
#include "config/semantic_version.h"

namespace tavro::shell_update {

// Where an installer is and what signs it.
struct InstallerLink {
    Url url;
    std::string signature;  // the base64 text of a minisign signature file
};

// A manifest as read and checked.
struct ShellRelease {
    config::SemanticVersion version;
    std::optional<Timestamp> pub_date;
    // For every platform (no "platforms" member), or nothing.
    std::optional<InstallerLink> everywhere;
    // Per platform key, when "platforms" is present; then `everywhere` is not read.
    std::optional<std::map<std::string, InstallerLink, std::less<>>> platforms;
};

inline constexpr std::string_view kUrlNotSet =
    "the `url` field was not set on the updater response";
inline constexpr std::string_view kSignatureNotSet =
    "the `signature` field was not set on the updater response";
inline constexpr std::string_view kNoSignedVersion =
    "The update signature does not specify the version it was signed for, which "
    "`requireSignedVersion` requires. Re-sign and re-publish this release, or disable "
    "`requireSignedVersion`.";

// The semantic version `text` names once its leading "v" characters are dropped.
[[nodiscard]] Result<config::SemanticVersion> parse_offered_version(std::string_view text);

// Whether `offered` is newer than `own` (the order above).
[[nodiscard]] bool is_newer(const config::SemanticVersion& offered,
                            const config::SemanticVersion& own);

// Reads the whole manifest body.
[[nodiscard]] Result<ShellRelease> read_release_manifest(std::string_view body);

// The installer for `platform_key`: the platform's entry when there are platforms, else the
// top-level one. None for this key: "None of the fallback platforms `["{key}"]` were found in the
// response `platforms` object".
[[nodiscard]] Result<InstallerLink> installer_for(const ShellRelease& release,
                                                  std::string_view platform_key);

// What a verification needs besides the installer.
struct SignatureCheck {
    std::string public_key_base64;  // the configured public-key file, as standard base64
    bool require_signed_version = true;
};

// Verifies `installer` against `signature_base64`, then the signed version against `announced` (the
// canonical version text) as above. The first failure's text.
[[nodiscard]] Status verify_installer(const SignatureCheck& check,
                                      std::string_view signature_base64,
                                      std::span<const std::uint8_t> installer,
                                      std::string_view announced);

// The signed-version rule alone, over a verified trusted comment.
[[nodiscard]] Status check_signed_version(std::string_view trusted_comment,
                                          std::string_view announced, bool required);

}  // namespace tavro::shell_update
