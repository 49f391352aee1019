/*
 * Verifies, reads and judges the signed update manifest. `verify_manifest` checks the size and
 * decodes the signature once. It then tries each trusted key, and only after a key verifies does
 * it pass the bytes to `read_manifest`. `read_manifest` parses them through the
 * `Manifest::json_fields` table and tests the field formats in `check_fields`. `evaluate_manifest`
 * then decides against an `UpdateTarget` and the newest-known and failed versions.
 * `trusted_bundle_keys` turns the base64 key file in the plugin settings into the key text form
 * that `key_verifies` decodes.
 */
#include "web_bundle/manifest.h"

#include "base/base64.h"
#include "base/json_reader.h"
#include "base/minisign.h"
#include "base/text.h"
#include "update_source/update_source.h"
#include "web_bundle/bundle_version.h"

namespace tavro::web_bundle {

using update_source::BundleError;

namespace {

// For example, `quoted("version", "x")` gives "version `x`", so the rejected value appears in the
// error text.
std::string quoted(std::string_view what, std::string_view value) {
    std::string out(what);
    out.append(" `").append(value).append("`");
    return out;
}

// Accepts ASCII only, in either letter case, so "ABCDEF" and "abcdef" both pass.
bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Step 3 of `verify_manifest` for one key text: whether it decodes and verifies the signature.
bool key_verifies(std::string_view key_text, const minisign::Signature& signature,
                  std::span<const std::uint8_t> manifest) {
    // The text is trimmed before decoding. A key that fails to decode returns false, so
    // `verify_manifest` skips it and goes on to the next key instead of failing.
    const auto key = minisign::decode_public_key(text::trim_white_space(key_text));
    if (!key) return false;
    return minisign::verify(*key, signature, manifest, minisign::Accept::PrehashedOnly).has_value();
}

// Step 6 of `verify_manifest`.
Result<void, BundleError> check_fields(const Manifest& manifest) {
    // The checks run in a fixed order and the first failure is returned. The sha256 error is the
    // only one that does not quote the rejected value.
    if (!is_bundle_version(manifest.version)) {
        return std::unexpected(BundleError::bad_manifest(quoted("version", manifest.version)));
    }
    if (!parse_shell_version(manifest.min_shell)) {
        return std::unexpected(BundleError::bad_manifest(quoted("min_shell", manifest.min_shell)));
    }
    if (!is_sha256_text(manifest.sha256)) {
        return std::unexpected(BundleError::bad_manifest("sha256"));
    }
    if (!parse_rfc3339(manifest.expires)) {
        return std::unexpected(BundleError::bad_manifest(quoted("expires", manifest.expires)));
    }
    if (manifest.channel.empty() || manifest.platform.empty()) {
        return std::unexpected(BundleError::bad_manifest("channel/platform"));
    }
    return {};
}

}  // namespace

const json::RecordFields<Manifest>& Manifest::json_fields() {
    // A function-local static is built once, on the first call. Each entry binds a JSON key to the
    // member of the same name.
    static const json::RecordFields<Manifest> fields{
        "Manifest",
        {
            json::field<&Manifest::version>("version"),
            json::field<&Manifest::web_commit>("web_commit"),
            json::field<&Manifest::min_shell>("min_shell"),
            json::field<&Manifest::sha256>("sha256"),
            json::field<&Manifest::url>("url"),
            json::field<&Manifest::created>("created"),
            json::field<&Manifest::channel>("channel"),
            json::field<&Manifest::platform>("platform"),
            json::field<&Manifest::expires>("expires"),
        }};
    return fields;
}

// Each failing step returns an empty list, which makes `verify_manifest` refuse every manifest.
// The result holds at most one key, re-encoded so that `key_verifies` can decode it like any other
// key text.
std::vector<std::string> trusted_bundle_keys(const config::ApplicationConfig& config) {
    const nlohmann::json* section = config.plugin_settings(update_source::kPluginSettingsKey);
    if (section == nullptr || !section->is_object()) return {};
    const auto pubkey = section->find("pubkey");
    if (pubkey == section->end() || !pubkey->is_string()) return {};
    const auto file = base64::decode(pubkey->get_ref<const std::string&>());
    if (!file) return {};
    const auto key = minisign::decode_public_key_file(std::string(file->begin(), file->end()));
    if (!key) return {};
    return {minisign::encode_public_key(*key)};
}

bool is_sha256_text(std::string_view text) {
    // The length must be exactly 64, so 63 or 65 characters fail, as would a text with a prefix.
    if (text.size() != 64) return false;
    for (const char c : text) {
        if (!is_hex_digit(c)) return false;
    }
    return true;
}

Result<Manifest, BundleError> verify_manifest(std::span<const std::uint8_t> manifest,
                                              std::string_view signature_text,
                                              std::span<const std::string> keys) {
    // 1. The size, before anything is decoded.
    if (manifest.size() > kMaxManifestBytes) {
        // The limit is checked before any decoding. A manifest of 65,537 bytes fails here, while
        // one of 65,536 goes on.
        return std::unexpected(BundleError::bad_manifest("too large"));
    }
    // 2. The signature document, once for all keys.
    const auto signature = minisign::decode_signature(signature_text);
    // The signature is decoded once, outside the loop, and every key reuses the result.
    if (!signature) return std::unexpected(BundleError::bad_signature());
    // 3.-4. The first key that verifies; none is a bad signature.
    bool verified = false;
    // Any single matching key is enough. An empty key list never sets `verified`, so it ends as a
    // bad signature.
    for (const std::string& key : keys) {
        if (key_verifies(key, *signature, manifest)) {
            verified = true;
            break;
        }
    }
    if (!verified) return std::unexpected(BundleError::bad_signature());
    // 5.-7.
    return read_manifest(manifest);
}

Result<Manifest, BundleError> read_manifest(std::span<const std::uint8_t> manifest) {
    // 5. The verified bytes, read once.
    const std::string_view text(reinterpret_cast<const char*>(manifest.data()), manifest.size());
    auto read = json::from_text<Manifest>(text);
    // The reader's whole message becomes the BadManifest text.
    if (!read) return std::unexpected(BundleError::bad_manifest(read.error()));
    // 6. The fields.
    if (auto checked = check_fields(*read); !checked) return std::unexpected(checked.error());
    // 7.
    return std::move(*read);
}

Result<void, BundleError> evaluate_manifest(const Manifest& manifest,
                                            const std::optional<std::string>& newest_known,
                                            const std::optional<std::string>& failed_version,
                                            const UpdateTarget& target) {
    // 1.-2. Expiry, compared as instants.
    const auto expires = parse_rfc3339(manifest.expires);
    if (!expires) return std::unexpected(BundleError::bad_manifest("expires"));
    // The comparison uses `>=`, so the manifest already counts as expired at the exact expiry
    // instant.
    if (target.now >= *expires) return std::unexpected(BundleError::expired(manifest.expires));
    // 3. The channel, byte for byte.
    if (manifest.channel != target.channel) {
        return std::unexpected(BundleError::wrong_target(
            quoted("channel", manifest.channel) + ", this shell follows `" + target.channel + "`"));
    }
    // 4. The platform, "any" or ours exactly.
    if (manifest.platform != kAnyPlatform && manifest.platform != target.platform) {
        return std::unexpected(BundleError::wrong_target(quoted("platform", manifest.platform) +
                                                         ", this is `" + target.platform + "`"));
    }
    // 5. The version.
    const auto version = parse_bundle_version(manifest.version);
    if (!version) return std::unexpected(BundleError::bad_manifest("version"));
    // 6. Our own version; one that does not parse counts as 0.0.0.
    const ShellVersion ours = parse_shell_version(target.shell_version).value_or(ShellVersion{});
    // 7.-8. The shell the bundle needs.
    const auto needed = parse_shell_version(manifest.min_shell);
    if (!needed) return std::unexpected(BundleError::bad_manifest("min_shell"));
    // Only a strictly higher requirement fails. A `min_shell` equal to the shell's version passes.
    if (*needed > ours) {
        return std::unexpected(
            BundleError::shell_update_needed(manifest.min_shell, target.shell_version));
    }
    // 9. The version that failed to boot, as text.
    if (failed_version && *failed_version == manifest.version) {
        return std::unexpected(BundleError::failed_before(manifest.version));
    }
    // 10. The newest known version; a text that does not parse lets the manifest through.
    const std::string newest = newest_known.value_or(std::string(kNoVersion));
    const auto newest_version = parse_bundle_version(newest);
    // An unparsable newest-known text returns success here, skipping the newer-than test.
    if (!newest_version) return {};
    // 11. Strictly newer.
    if (!(*version > *newest_version)) {
        return std::unexpected(BundleError::not_newer(manifest.version, newest));
    }
    // 12.
    return {};
}

}  // namespace tavro::web_bundle
