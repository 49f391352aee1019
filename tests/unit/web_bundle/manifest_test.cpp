/*
 * Tests for checking a signed web bundle manifest and then judging it against the running shell.
 * verify_manifest takes the body bytes, a minisign signature text and the trusted key texts. It
 * checks the size first, then the signature against each key, then parses the JSON strictly and
 * validates the fields in a fixed order. evaluate_manifest takes a verified manifest, the newest
 * and failed versions and a target, and reports the first rule that refuses it.
 * trusted_bundle_keys reads the trusted keys from the bundle plugin's section of the application
 * config; helpers here sign with fresh keys and reduce each result to "ok" or its error message.
 */
#include "web_bundle/manifest.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/minisign.h"
#include "config/embedded_config.h"
#include "support/manifest_json.h"
#include "support/minisign_signer.h"
#include "support/run_command.h"
#include "support/temp_dir.h"
#include "update_source/update_source.h"

namespace tavro::web_bundle {
namespace {

namespace fs = std::filesystem;
using testing::MinisignSigner;
using testing::read_file;
using testing::write_file;
using update_source::BundleError;

// Holds the development key pair, dev.key and dev.pub, that the minisign command test signs and
// verifies with.
const fs::path kDevKeyFolder = fs::path(TAVRO_TEST_DATA_DIR) / "updater";

// Passes every check of verify_manifest and of evaluate_manifest under the fixture's target, so
// each case changes only the field it tests; sha256 is 64 lowercase hex digits.
Manifest sample() {
    return Manifest{
        .version = "2026.11.18-1",
        .web_commit = "0123abc",
        .min_shell = "0.1.0",
        .sha256 = std::string(64, 'a'),
        .url = "bundle-2026.11.18-1.zip",
        .created = "2026-11-18T09:00:00Z",
        .channel = "stable",
        .platform = "windows",
        .expires = "2026-12-18T09:00:00Z",
    };
}

// Every signed body in these tests comes from here, so the sizes and column numbers in the
// expected messages follow from this text.
std::string json_of(const Manifest& m) {
    return testing::manifest_json(m, -1);
}

// Views the string's bytes without copying, so the span is valid only while `text` lives; a
// temporary such as `body + "\n"` lasts to the end of the full expression that uses it.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The verification of `body` signed by `signer`, trusting `signer`.
Result<Manifest, BundleError> verify_signed(const MinisignSigner& signer, const std::string& body) {
    // Trusting only the signer's own key means a refusal can come only from the body, the
    // signature or the parse.
    const std::vector<std::string> keys{signer.public_key_text()};
    return verify_manifest(bytes_of(body), signer.sign(body), keys);
}

// Collapses a result to one string, so a test compares a single value and the failure output shows
// the message.
std::string outcome_text(const Result<Manifest, BundleError>& outcome) {
    return outcome ? std::string("ok") : outcome.error().message;
}

// First checks the key in the shipped config, then edits only the bundle plugin's "pubkey" to see
// what trusted_bundle_keys accepts.
TEST(TrustedBundleKeys, AreTheKeyOfTheWebBundleSettings) {
    const auto shipped =
        config::ApplicationConfig::parse(config::embedded_config().application.text);
    ASSERT_TRUE(shipped) << shipped.error();
    EXPECT_EQ(trusted_bundle_keys(*shipped),
              std::vector<std::string>{"RWQssRFgL1RyMu7A9z97DHs6jgQU0GOtneff4mfAvrcZDXNRpDNKeMZQ"});

    const MinisignSigner signer;
    const MinisignSigner installers;
    // Copies the shipped config, removes "pubkey" from the bundle section and sets the given JSON
    // value in its place when there is one; the updater section gets an unrelated key, so a wrong
    // section read shows up as a wrong key.
    const auto with_key = [&](std::optional<nlohmann::json> pubkey) {
        config::ApplicationConfig config = *shipped;
        nlohmann::json& section = config.plugins.at(std::string(update_source::kPluginSettingsKey));
        section.erase("pubkey");
        if (pubkey) section["pubkey"] = std::move(*pubkey);
        // The installers' key is never the bundles'.
        config.plugins.at("updater")["pubkey"] = base64::encode(installers.public_key_file());
        return config;
    };
    // A base64-encoded public key file comes back in the key's text form, the same form
    // public_key_text gives.
    EXPECT_EQ(trusted_bundle_keys(with_key(base64::encode(signer.public_key_file()))),
              std::vector<std::string>{signer.public_key_text()});
    // Without a key, no manifest is trusted.
    for (const std::optional<nlohmann::json>& pubkey :
         {std::optional<nlohmann::json>{}, std::optional{nlohmann::json(7)},
          std::optional{nlohmann::json("%")},
          std::optional{nlohmann::json(base64::encode("not a key file"))}}) {
        // The four values are no key, a number, a string that is not base64 and base64 of bytes
        // that are no key file; each must give an empty list, not an error.
        EXPECT_TRUE(trusted_bundle_keys(with_key(pubkey)).empty())
            << (pubkey ? pubkey->dump() : "no key");
    }
    // A section that is not an object, or an object without "pubkey", also gives no keys.
    for (const nlohmann::json& section : {nlohmann::json("x"), nlohmann::json::object()}) {
        config::ApplicationConfig config = *shipped;
        config.plugins[std::string(update_source::kPluginSettingsKey)] = section;
        EXPECT_TRUE(trusted_bundle_keys(config).empty()) << section.dump();
    }
    // With the whole section gone, there are no keys.
    config::ApplicationConfig without = *shipped;
    without.plugins.erase(std::string(update_source::kPluginSettingsKey));
    EXPECT_TRUE(trusted_bundle_keys(without).empty());
}

// Trailing spaces keep the JSON valid, so a body of exactly kMaxManifestBytes verifies, which
// makes the limit inclusive; one byte more is refused.
TEST(VerifyManifest, TheSizeLimitComesBeforeEverythingElse) {
    const MinisignSigner signer;
    std::string exact = json_of(sample());
    exact.resize(kMaxManifestBytes, ' ');
    EXPECT_EQ(outcome_text(verify_signed(signer, exact)), "ok");
    const std::string over = exact + " ";
    EXPECT_EQ(outcome_text(verify_signed(signer, over)), "bad manifest: too large");
    const std::vector<std::string> keys{signer.public_key_text()};
    // Even with an unusable signature the error is "too large", so the size is checked before the
    // signature is read.
    EXPECT_EQ(outcome_text(verify_manifest(bytes_of(over), "not a signature", keys)),
              "bad manifest: too large");
}

TEST(VerifyManifest, RefusesWhatNoTrustedKeyVerifies) {
    const MinisignSigner signer;
    const MinisignSigner stranger;
    const std::string body = json_of(sample());
    const std::string signature = signer.sign(body);
    const std::vector<std::string> keys{signer.public_key_text()};
    // Every case here must fail with the same signature message, whatever part was wrong.
    const auto refused = [&](std::string_view what, const std::string& manifest,
                             const std::string& sig, std::span<const std::string> trusted) {
        EXPECT_EQ(outcome_text(verify_manifest(bytes_of(manifest), sig, trusted)),
                  "manifest signature does not verify")
            << what;
    };
    refused("empty signature", body, "", keys);
    // rfind from size - 2 skips the final newline and finds the one before the last line, so the
    // substring drops that whole line.
    refused("three lines", body, signature.substr(0, signature.rfind('\n', signature.size() - 2)),
            keys);
    std::string no_prefix = signature;
    // The +1 skips the newline; the 17 characters replaced are "trusted comment: ", swapped for
    // the same prefix without its colon.
    no_prefix.replace(no_prefix.find("\ntrusted comment: ") + 1, 17, "trusted comment ");
    refused("line 3 without its prefix", body, no_prefix, keys);
    // A legacy-algorithm signature by the trusted key is still refused, so only the prehashed form
    // is accepted.
    refused("legacy", body, signer.sign(body, "timestamp:1", minisign::SignatureAlgorithm::Legacy),
            keys);
    refused("another key", body, stranger.sign(body), keys);
    refused("a changed byte", body + " ", signature, keys);
    std::string changed = body;
    // XOR with 0x20 flips the case of an ASCII letter, changing one signed byte.
    changed[2] ^= 0x20;
    refused("a changed letter", changed, signature, keys);
    std::string comment = signature;
    // The offset 18 lands just past "\ntrusted comment: ", so the inserted "x" changes the comment
    // text that the global signature covers.
    comment.insert(comment.find("\ntrusted comment: ") + 18, "x");
    refused("a changed trusted comment", body, comment, keys);
    // An empty key list trusts nothing.
    refused("no keys", body, signature, {});
    // Keys that do not decode are skipped, so the outcome is the signature failure and not a key
    // error.
    const std::vector<std::string> undecodable{"not a key", ""};
    refused("undecodable keys", body, signature, undecodable);
}

// The keys are tried in turn: the first two do not decode, and the third verifies once the
// whitespace around it is trimmed.
TEST(VerifyManifest, TriesEachKeyTrimmed) {
    const MinisignSigner signer;
    const std::string body = json_of(sample());
    const std::vector<std::string> keys{"garbage", "RWQ",
                                        " \n" + signer.public_key_text() + "\r\n\t"};
    const auto manifest = verify_manifest(bytes_of(body), signer.sign(body), keys);
    ASSERT_TRUE(manifest) << manifest.error().message;
    // The verified result equals the sample, so the parse round-trips every field.
    EXPECT_EQ(*manifest, sample());
}

TEST(VerifyManifest, ReadsTheSignedBytesStrictly) {
    const MinisignSigner signer;
    const Manifest m = sample();
    struct Case {
        std::string body;
        std::string expected;
    };
    // Unknown fields, nested values included, are ignored.
    nlohmann::ordered_json with_extra = nlohmann::ordered_json::parse(json_of(m));
    with_extra["extra"] = {{"nested", {1, 2, 3}}};
    with_extra["list"] = nlohmann::ordered_json::array({nullptr});
    // Field names are case-sensitive: "Version" leaves "version" missing.
    nlohmann::ordered_json capital = nlohmann::ordered_json::parse(json_of(m));
    capital.erase("version");
    capital["Version"] = m.version;
    // "expires" must be a string; null is refused.
    nlohmann::ordered_json null_expires = nlohmann::ordered_json::parse(json_of(m));
    null_expires["expires"] = nullptr;
    // An array is read by position in field order, so nine elements parse and eight give a length
    // error.
    const nlohmann::ordered_json nine = {m.version, m.web_commit, m.min_shell, m.sha256, m.url,
                                         m.created, m.channel,    m.platform,  m.expires};
    nlohmann::ordered_json eight = nine;
    eight.erase(eight.size() - 1);
    const Case cases[] = {
        {"not json", "bad manifest: expected ident at line 1 column 2"},
        {"", "bad manifest: EOF while parsing a value at line 1 column 0"},
        {with_extra.dump(), "ok"},
        {capital.dump(), "bad manifest: missing field `version` at line 1 column 283"},
        {R"({"version":"2026.11.18-1","version":"2026.11.18-1"})",
         "bad manifest: duplicate field `version` at line 1 column 35"},
        {"{}", "bad manifest: missing field `version` at line 1 column 2"},
        {null_expires.dump(),
         "bad manifest: invalid type: null, expected a string at line 1 column 264"},
        {nine.dump(), "ok"},
        {eight.dump(),
         "bad manifest: invalid length 8, expected struct Manifest with 9 elements at line 1 "
         "column 169"},
        {"42",
         "bad manifest: invalid type: integer `42`, expected struct Manifest at line 1 "
         "column 2"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(outcome_text(verify_signed(signer, c.body)), c.expected) << c.body;
    }
}

// Each case changes fields of the sample; the error names the first field that fails, in the order
// version, min_shell, sha256, expires, channel/platform.
TEST(VerifyManifest, TestsTheFieldsInOrder) {
    const MinisignSigner signer;
    struct Case {
        void (*change)(Manifest&);
        std::string expected;
    };
    const Case cases[] = {
        {[](Manifest& m) { m.sha256 = std::string(64, 'F'); }, "ok"},
        {[](Manifest& m) { m.sha256 = "0123456789ABCDEFabcdef" + std::string(42, '0'); }, "ok"},
        {[](Manifest& m) { m.version = "2026.11.18"; }, "bad manifest: version `2026.11.18`"},
        {[](Manifest& m) {
             // Both fields are bad, and version is reported, so version is checked before
             // min_shell.
             m.version = "x";
             m.min_shell = "y";
         },
         "bad manifest: version `x`"},
        {[](Manifest& m) { m.min_shell = "1..3"; }, "bad manifest: min_shell `1..3`"},
        {[](Manifest& m) { m.sha256 = std::string(63, 'a'); }, "bad manifest: sha256"},
        {[](Manifest& m) { m.sha256 = std::string(65, 'a'); }, "bad manifest: sha256"},
        {[](Manifest& m) { m.sha256 = std::string(63, 'a') + "g"; }, "bad manifest: sha256"},
        {[](Manifest& m) { m.expires = "2026-12-01T00:00:00"; },
         "bad manifest: expires `2026-12-01T00:00:00`"},
        {[](Manifest& m) { m.platform = ""; }, "bad manifest: channel/platform"},
        {[](Manifest& m) { m.channel = ""; }, "bad manifest: channel/platform"},
        {[](Manifest& m) {
             // These three fields may be empty; no check here looks at them.
             m.web_commit = "";
             m.created = "";
             m.url = "";
         },
         "ok"},
    };
    for (const Case& c : cases) {
        Manifest m = sample();
        c.change(m);
        // The changed manifest is serialized and signed, so each case reaches field validation.
        EXPECT_EQ(outcome_text(verify_signed(signer, json_of(m))), c.expected) << json_of(m);
    }
}

// Signatures made by the minisign command with the development key.
TEST(VerifyManifest, AcceptsOnlyThePrehashedSignatureOfTheMinisignCommand) {
    // Uses the external minisign command, which must run and exit with 0; sign() reads the
    // ".minisig" file it writes next to the message.
    testing::TempDir dir;
    const fs::path file = dir.path() / "latest.json";
    const std::string body = json_of(sample());
    write_file(file, body);
    const auto sign = [&](std::vector<std::string> extra) {
        std::vector<std::string> args{
            "minisign", "-S", "-s", (kDevKeyFolder / "dev.key").string(), "-m", file.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        const auto outcome = testing::run_command(args);
        EXPECT_EQ(outcome.exit_code, 0) << outcome.output;
        return read_file(file.string() + ".minisig");
    };
    // Decodes the dev.pub key file and re-encodes it into the text form that verify_manifest takes
    // as a key.
    const std::string dev_key = std::string(minisign::encode_public_key(
        *minisign::decode_public_key_file(read_file(kDevKeyFolder / "dev.pub"))));
    const std::vector<std::string> keys{dev_key};
    // "-t" sets the trusted comment, and "-l" asks for the legacy format; only the first must
    // verify.
    const std::string prehashed = sign({"-t", "build 7"});
    const std::string legacy = sign({"-l"});

    EXPECT_EQ(outcome_text(verify_manifest(bytes_of(body), prehashed, keys)), "ok");
    EXPECT_EQ(outcome_text(verify_manifest(bytes_of(body), legacy, keys)),
              "manifest signature does not verify");
    const MinisignSigner stranger;
    const std::vector<std::string> wrong{stranger.public_key_text()};
    EXPECT_EQ(outcome_text(verify_manifest(bytes_of(body), prehashed, wrong)),
              "manifest signature does not verify");
    // One extra newline changes the signed bytes.
    EXPECT_EQ(outcome_text(verify_manifest(bytes_of(body + "\n"), prehashed, keys)),
              "manifest signature does not verify");
    std::string comment = prehashed;
    // Changing the trusted comment breaks the global signature even though the body is untouched.
    comment.replace(comment.find("build 7"), 7, "build 8");
    EXPECT_EQ(outcome_text(verify_manifest(bytes_of(body), comment, keys)),
              "manifest signature does not verify");
}

// A shell at 0.1.13 that follows "stable" on "windows", with "now" fixed so the expiry cases are
// repeatable.
class EvaluateManifest : public ::testing::Test {
protected:
    UpdateTarget target_{
        .shell_version = "0.1.13",
        .channel = "stable",
        .platform = "windows",
        .now = *parse_rfc3339("2026-11-20T12:00:00Z"),
    };

    // The newest known version defaults to one older than the sample's, and nothing has failed, so
    // the sample passes unless a case changes it.
    std::string evaluate(const Manifest& m, std::optional<std::string> newest = "2026.11.17-1",
                         std::optional<std::string> failed = std::nullopt) {
        const auto verdict = evaluate_manifest(m, newest, failed, target_);
        return verdict ? "ok" : verdict.error().message;
    }
};

// Expiry at exactly "now" counts as expired, a nanosecond later passes, and offsets are applied;
// channel and platform must match exactly, with "any" matching every platform but not when padded;
// min_shell compares as a version; bundle versions compare numerically, so leading zeros do not
// make a version newer.
TEST_F(EvaluateManifest, AppliesEachRule) {
    struct Case {
        void (*change)(Manifest&);
        std::string expected;
    };
    const Case cases[] = {
        {[](Manifest&) {}, "ok"},
        {[](Manifest& m) { m.expires = "2026-11-20T12:00:00Z"; },
         "manifest expired at 2026-11-20T12:00:00Z"},
        {[](Manifest& m) { m.expires = "2026-11-20T12:00:00.000000001Z"; }, "ok"},
        // Twelve o'clock at +02:00 is ten o'clock in UTC: already past.
        {[](Manifest& m) { m.expires = "2026-11-20T13:00:00+02:00"; },
         "manifest expired at 2026-11-20T13:00:00+02:00"},
        {[](Manifest& m) { m.expires = "2026-11-20T13:00:00Z"; }, "ok"},
        {[](Manifest& m) { m.channel = "Stable"; },
         "manifest is for another target: channel `Stable`, this shell follows `stable`"},
        {[](Manifest& m) { m.platform = "any"; }, "ok"},
        {[](Manifest& m) { m.platform = "Windows"; },
         "manifest is for another target: platform `Windows`, this is `windows`"},
        {[](Manifest& m) { m.platform = "any "; },
         "manifest is for another target: platform `any `, this is `windows`"},
        {[](Manifest& m) { m.min_shell = "0.1.13"; }, "ok"},
        {[](Manifest& m) { m.min_shell = "0.1.14"; },
         "shell update needed (bundle needs shell 0.1.14, this is 0.1.13)"},
        {[](Manifest& m) { m.min_shell = "0.2.0-beta"; },
         "shell update needed (bundle needs shell 0.2.0-beta, this is 0.1.13)"},
        {[](Manifest& m) { m.min_shell = "0.0.99"; }, "ok"},
        {[](Manifest& m) { m.version = "2026.11.17-1"; },
         "bundle 2026.11.17-1 is not newer than 2026.11.17-1"},
        {[](Manifest& m) { m.version = "2026.011.017-01"; },
         "bundle 2026.011.017-01 is not newer than 2026.11.17-1"},
        {[](Manifest& m) { m.version = "2026.11.17-2"; }, "ok"},
    };
    for (const Case& c : cases) {
        Manifest m = sample();
        c.change(m);
        EXPECT_EQ(evaluate(m), c.expected) << json_of(m);
    }
}

// Each pair breaks two rules, and the message shows which one is checked first.
TEST_F(EvaluateManifest, TheFirstRuleThatAppliesDecides) {
    Manifest expired_elsewhere = sample();
    expired_elsewhere.expires = "2020-01-01T00:00:00Z";
    expired_elsewhere.channel = "beta";
    EXPECT_EQ(evaluate(expired_elsewhere), "manifest expired at 2020-01-01T00:00:00Z");

    Manifest elsewhere_newer_shell = sample();
    elsewhere_newer_shell.channel = "beta";
    elsewhere_newer_shell.min_shell = "9.0.0";
    EXPECT_EQ(evaluate(elsewhere_newer_shell),
              "manifest is for another target: channel `beta`, this shell follows `stable`");

    Manifest failed_newer_shell = sample();
    failed_newer_shell.min_shell = "9.0.0";
    EXPECT_EQ(evaluate(failed_newer_shell, "2026.11.17-1", "2026.11.18-1"),
              "shell update needed (bundle needs shell 9.0.0, this is 0.1.13)");

    // The newest known version is newer than the sample, yet the failed-version message wins, so
    // that rule comes before the newer-than check.
    EXPECT_EQ(evaluate(sample(), "2026.11.19-1", "2026.11.18-1"),
              "bundle 2026.11.18-1 failed to boot before");
    // The failed version is compared as text.
    EXPECT_EQ(evaluate(sample(), "2026.11.17-1", "2026.011.18-1"), "ok");
}

TEST_F(EvaluateManifest, TheNewestKnownVersionDefaultsToZero) {
    // No newest version counts as zero, printed as "0000.00.00-0", so a zero bundle is not newer
    // than it.
    EXPECT_EQ(evaluate(sample(), std::nullopt), "ok");
    Manifest zero = sample();
    zero.version = "0.0.0-0";
    EXPECT_EQ(evaluate(zero, std::nullopt), "bundle 0.0.0-0 is not newer than 0000.00.00-0");
    // A newest text that is not a version lets the manifest through.
    EXPECT_EQ(evaluate(zero, "not a version"), "ok");
}

// The unparsed shell text counts as version zero: min_shell 0.0.0 passes, 0.0.1 needs a shell
// update, and the message shows the raw text.
TEST_F(EvaluateManifest, AShellVersionThatDoesNotParseCountsAsZero) {
    target_.shell_version = "unknown";
    Manifest m = sample();
    m.min_shell = "0.0.0";
    EXPECT_EQ(evaluate(m), "ok");
    m.min_shell = "0.0.1";
    EXPECT_EQ(evaluate(m), "shell update needed (bundle needs shell 0.0.1, this is unknown)");
}

}  // namespace
}  // namespace tavro::web_bundle
