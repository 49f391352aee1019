/*
 * Reads the release manifest and checks downloaded installers, with no I/O. The JSON reader first
 * fills ManifestFields and PlatformFields with every member optional; read_release_manifest then
 * applies the rules between members and builds a ShellRelease, from which installer_for picks one
 * platform's link. Offered versions lose their leading "v"s before parsing, and is_newer falls
 * back to build metadata, compared by compare_identifiers, only when precedence ties.
 * verify_installer decodes the key and the signature, verifies them with minisign, and only then
 * hands the now authentic trusted comment to check_signed_version.
 */
#include "shell_update/release_manifest.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/json_reader.h"
#include "base/minisign.h"

namespace tavro::shell_update {

namespace {

// The text after this prefix, up to the next TAB, is the signed version.
constexpr std::string_view kSignedVersionPrefix = "version:";

// One entry of "platforms" as written.
struct PlatformFields {
    std::string url;
    std::string signature;

    // The table is built once, on the first call, and every later read shares it.
    static const json::RecordFields<PlatformFields>& json_fields() {
        static const json::RecordFields<PlatformFields> fields{
            "PlatformEntry",
            {
                json::field<&PlatformFields::url>("url"),
                json::field<&PlatformFields::signature>("signature"),
            }};
        return fields;
    }
};

// The manifest as written; the rules between its members are checked afterwards.
struct ManifestFields {
    // Every member is optional so that read_release_manifest can check how members depend on each
    // other (version or name, platforms or url) and give its own messages.
    std::optional<std::string> version;
    std::optional<std::string> name;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::optional<std::map<std::string, PlatformFields>> platforms;
    std::optional<std::string> url;
    std::optional<std::string> signature;

    static const json::RecordFields<ManifestFields>& json_fields() {
        static const json::RecordFields<ManifestFields> fields{
            "RemoteRelease",
            {
                json::field<&ManifestFields::version>("version"),
                json::field<&ManifestFields::name>("name"),
                json::field<&ManifestFields::notes>("notes"),
                json::field<&ManifestFields::pub_date>("pub_date"),
                json::field<&ManifestFields::platforms>("platforms"),
                json::field<&ManifestFields::url>("url"),
                json::field<&ManifestFields::signature>("signature"),
            }};
        return fields;
    }
};

// Drops every leading 'v', not just one: "vv1.2.0" gives "1.2.0", and "v" gives an empty text,
// which the version parser then judges.
std::string_view without_leading_v(std::string_view text) {
    while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
    return text;
}

// TAVRO_TRY returns the URL parser's failure from this function, so one bad URL fails the whole
// manifest.
Result<InstallerLink> installer_link(std::string_view url, std::string signature) {
    return InstallerLink{TAVRO_TRY(Url::parse(url)), std::move(signature)};
}

// Identifier lists compared as pre-release identifiers are: numbers as numbers and below text,
// text by its bytes, a list below a longer one that starts with it.
int compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    // An empty identifier is not a number, so it is compared as text.
    const auto is_number = [](const std::string& s) {
        return !s.empty() &&
               std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    const std::size_t common = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < common; ++i) {
        const bool a_number = is_number(a[i]);
        const bool b_number = is_number(b[i]);
        if (a_number && b_number) {
            // Build identifiers may carry leading zeros: compare the numbers, not the texts.
            const std::string_view x =
                std::string_view(a[i]).substr(std::min(a[i].find_first_not_of('0'), a[i].size()));
            const std::string_view y =
                std::string_view(b[i]).substr(std::min(b[i].find_first_not_of('0'), b[i].size()));
            if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
            if (const int c = x.compare(y); c != 0) return c < 0 ? -1 : 1;
            continue;
        }
        // A number ranks below text: ["1"] against ["a"] gives -1.
        if (a_number != b_number) return a_number ? -1 : 1;
        if (const int c = a[i].compare(b[i]); c != 0) return c < 0 ? -1 : 1;
    }
    // A list that is a prefix of the other ranks lower: ["a"] against ["a","b"] gives -1.
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

}  // namespace

Result<config::SemanticVersion> parse_offered_version(std::string_view text) {
    return config::SemanticVersion::parse(without_leading_v(text));
}

bool is_newer(const config::SemanticVersion& offered, const config::SemanticVersion& own) {
    // Build metadata matters only when <=> finds the versions equal. With one side lacking a
    // build, the result is newer only if the offered version has one: 1.2.0+5 beats 1.2.0, and
    // 1.2.0 does not beat 1.2.0+5.
    if (const auto order = offered <=> own; order != 0) return order > 0;
    if (offered.build.empty() || own.build.empty())
        return !offered.build.empty() && own.build.empty();
    return compare_identifiers(offered.build, own.build) > 0;
}

Result<ShellRelease> read_release_manifest(std::string_view body) {
    // The JSON shape.
    auto fields = TAVRO_TRY(json::from_text<ManifestFields>(body));
    // The version, under one of its two names.
    if (fields.version && fields.name) return fail(json::duplicate_field("version"));
    const std::optional<std::string>& version = fields.version ? fields.version : fields.name;
    if (!version) return fail(json::missing_field("version"));
    ShellRelease release;
    release.version = TAVRO_TRY(parse_offered_version(*version));
    // The publication time, when given.
    if (fields.pub_date) {
        auto when = parse_rfc3339(*fields.pub_date);
        if (!when) return fail(with_context("invalid value for `pub_date`", when.error()));
        release.pub_date = *when;
    }
    // The installers: per platform, or one for every platform.
    if (fields.platforms) {
        // When platforms is present, the top-level url and signature are neither checked nor read.
        // An empty object gives an empty map, for which installer_for then fails on every key.
        release.platforms.emplace();
        for (auto& [key, entry] : *fields.platforms) {
            // A bad URL in any entry fails the whole manifest, not just that platform.
            release.platforms->emplace(
                key, TAVRO_TRY(installer_link(entry.url, std::move(entry.signature))));
        }
        return release;
    }
    if (!fields.url) return fail(std::string(kUrlNotSet));
    if (!fields.signature) return fail(std::string(kSignatureNotSet));
    release.everywhere = TAVRO_TRY(installer_link(*fields.url, std::move(*fields.signature)));
    return release;
}

Result<InstallerLink> installer_for(const ShellRelease& release, std::string_view platform_key) {
    if (!release.platforms) {
        // Without platforms, the top-level link serves every key.
        if (release.everywhere) return *release.everywhere;
        return fail(std::string(kUrlNotSet));
    }
    const auto found = release.platforms->find(platform_key);
    if (found != release.platforms->end()) return found->second;
    return fail("None of the fallback platforms `[" + json::quote_for_message(platform_key) +
                "]` were found in the response `platforms` object");
}

Status check_signed_version(std::string_view trusted_comment, std::string_view announced,
                            bool required) {
    // The first TAB-separated field that names a version.
    std::optional<std::string_view> signed_version;
    // The condition start <= size lets an empty comment, or one ending in a TAB, still yield a
    // last (empty) field. For "timestamp:1\tversion:v1.2.0" the second field matches, and the
    // signed version is "v1.2.0".
    std::size_t start = 0;
    while (start <= trusted_comment.size()) {
        const std::size_t tab = trusted_comment.find('\t', start);
        const std::string_view field = trusted_comment.substr(
            start, tab == std::string_view::npos ? std::string_view::npos : tab - start);
        if (field.starts_with(kSignedVersionPrefix)) {
            signed_version = field.substr(kSignedVersionPrefix.size());
            break;
        }
        if (tab == std::string_view::npos) break;
        start = tab + 1;
    }
    // A comment with no version field passes unless one is required.
    if (!signed_version) {
        if (required) return fail(std::string(kNoSignedVersion));
        return {};
    }
    // Both sides lose their leading "v"s, so a signed "v1.2.0" matches an announced "1.2.0". If
    // either side fails to parse, the raw texts must match exactly.
    const auto ours = config::SemanticVersion::parse(without_leading_v(*signed_version));
    const auto theirs = config::SemanticVersion::parse(without_leading_v(announced));
    const bool equal = ours && theirs ? *ours == *theirs : *signed_version == announced;
    if (equal) return {};
    return fail("The update was signed for version " + std::string(*signed_version) +
                " but the update endpoint announced version " + std::string(announced) +
                ". The endpoint response may have been tampered with to force installing a "
                "different release.");
}

Status verify_installer(const SignatureCheck& check, std::string_view signature_base64,
                        std::span<const std::uint8_t> installer, std::string_view announced) {
    // The configured key: base64, then the public-key file.
    const auto key_file = base64::decode(check.public_key_base64);
    if (!key_file) return fail(with_context("updater public key", key_file.error()));
    const std::string key_text(key_file->begin(), key_file->end());
    const auto key = minisign::decode_public_key_file(key_text);
    if (!key) return fail(with_context("updater public key", key.error()));
    // The signature: base64, then the signature file.
    const auto signature_file = base64::decode(signature_base64);
    if (!signature_file) return fail(with_context("update signature", signature_file.error()));
    const std::string signature_text(signature_file->begin(), signature_file->end());
    const auto signature = minisign::decode_signature(signature_text);
    if (!signature) return fail(with_context("update signature", signature.error()));
    // Either algorithm, the key id, the global signature.
    TAVRO_TRY(minisign::verify(*key, *signature, installer, minisign::Accept::PrehashedOrLegacy));
    // The signed version, now that the trusted comment is authentic.
    return check_signed_version(signature->trusted_comment, announced,
                                check.require_signed_version);
}

}  // namespace tavro::shell_update
