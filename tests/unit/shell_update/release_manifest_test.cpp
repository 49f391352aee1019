// The release manifest, the version order and the installer's signature: tables of outside input
// and the exact texts each gives.
#include "shell_update/release_manifest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64.h"
#include "support/minisign_signer.h"

namespace tavro::shell_update {
namespace {

using minisign::SignatureAlgorithm;

// Views the text's own bytes as unsigned bytes without copying, so the span is only valid while
// the string it came from lives; every call here passes a literal, a fixture member or a case that
// outlives the call.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Each case parses both texts and expects is_newer to answer as listed. One or more leading "v"
// are dropped. A pre-release ranks below its release, so "0.1.13-rc.1" is not newer than "0.1.13".
// Numeric identifiers compare as numbers: rc.10 beats rc.9 and 0.1.10 beats 0.1.9. A shorter
// identifier list ranks lower ("rc" below "rc.1"), and a letter identifier outranks a numeric one
// ("alpha" over "1"). Semantic versioning ignores build metadata for precedence, but here it
// breaks a tie: any metadata beats none, "+10" beats "+9", "+a" beats "+9", and "+1.1" beats "+1".
TEST(ShellVersionOrder, FollowsSemanticVersioningAndLetsBuildMetadataDecideLast) {
    struct Case {
        std::string offered;
        std::string own;
        bool newer;
    };
    const std::vector<Case> cases{
        {"0.1.14", "0.1.13", true},
        {"v0.1.14", "0.1.13", true},
        {"vv0.1.14", "0.1.13", true},
        {"0.1.13", "0.1.13", false},
        {"0.1.12", "0.1.13", false},
        {"0.2.0", "0.1.13", true},
        {"1.0.0", "0.99.99", true},
        {"0.1.14-beta.1", "0.1.13", true},
        {"0.1.13-rc.1", "0.1.13", false},
        {"0.1.13+1", "0.1.13", true},
        {"0.1.13", "0.1.13+1", false},
        {"0.1.13+2", "0.1.13+1", true},
        {"0.1.13+10", "0.1.13+9", true},
        {"0.1.13+a", "0.1.13+9", true},
        {"0.1.13+1.1", "0.1.13+1", true},
        {"0.1.13-rc.2", "0.1.13-rc.1", true},
        {"0.1.13-rc.10", "0.1.13-rc.9", true},
        {"0.1.13-rc", "0.1.13-rc.1", false},
        {"0.1.13-alpha", "0.1.13-1", true},
        {"0.1.10", "0.1.9", true},
    };
    for (const Case& c : cases) {
        const auto offered = parse_offered_version(c.offered);
        const auto own = parse_offered_version(c.own);
        // An ASSERT, so a text that fails to parse ends the test before the empty result is
        // dereferenced below.
        ASSERT_TRUE(offered && own) << c.offered << " / " << c.own;
        EXPECT_EQ(is_newer(*offered, *own), c.newer) << c.offered << " over " << c.own;
    }
}

// Refused: a leading zero in a core number or a numeric pre-release identifier; fewer or more than
// three core numbers; any prefix but "v"; a bare "v"; an empty pre-release or build after "-" or
// "+"; and leading whitespace.
TEST(ShellVersionOrder, RefusesWhatIsNotASemanticVersion) {
    for (const char* text : {"0.01.14", "00.1.14", "0.1.14-01", "0.1", "0.1.14.1", "x0.1.14", "",
                             "v", "0.1.14-", "0.1.14+", " 0.1.14"}) {
        EXPECT_FALSE(parse_offered_version(text)) << text;
    }
    // The printed form drops the "v" prefix and keeps pre-release and build metadata as written.
    EXPECT_EQ(parse_offered_version("v0.1.14-beta.1+exp.sha.5114f85")->to_string(),
              "0.1.14-beta.1+exp.sha.5114f85");
}

// When "platforms" is given, the top-level "url" is not checked as a URL: "not even a url" still
// reads. Unknown members such as "extra" and "more" are skipped at both levels.
TEST(ReleaseManifest, ReadsEitherFormAndIgnoresUnknownMembers) {
    const auto release = read_release_manifest(
        R"({"version":"v0.1.14","notes":"n","pub_date":"2026-11-20T10:00:00Z","extra":{"a":[1]},)"
        R"("platforms":{"linux-x86_64":{"url":"https://u.example/a","signature":"s"},)"
        R"("windows-x86_64":{"url":"https://u.example/b","signature":"t","more":1}},)"
        R"("url":"not even a url"})");
    ASSERT_TRUE(release) << release.error();
    EXPECT_EQ(release->version.to_string(), "0.1.14");
    const auto linux = installer_for(*release, "linux-x86_64");
    ASSERT_TRUE(linux) << linux.error();
    EXPECT_EQ(linux->url.href(), "https://u.example/a");
    EXPECT_EQ(linux->signature, "s");

    // In the flat form "name" gives the version, and the top-level url and signature are what
    // installer_for returns for linux-x86_64.
    const auto flat =
        read_release_manifest(R"({"name":"0.2.0","url":"https://u.example/c","signature":"z"})");
    ASSERT_TRUE(flat) << flat.error();
    EXPECT_EQ(flat->version.to_string(), "0.2.0");
    EXPECT_EQ(installer_for(*flat, "linux-x86_64")->url.href(), "https://u.example/c");
}

// Each body must fail, and its error must contain the listed text. "version" and "name" together
// count as a duplicate. The flat form reports a missing url or signature in updater-response
// wording, while a platform entry reports a missing field. pub_date must be a full timestamp. A
// top-level array fails on its first element, an integer where a string is expected. The empty
// text for the relative installer URL only asks that reading fails.
TEST(ReleaseManifest, RefusesABrokenManifestWithItsText) {
    struct Case {
        std::string body;
        std::string error;
    };
    const std::vector<Case> cases{
        {R"({"url":"https://u/a","signature":"s"})", "missing field `version`"},
        {R"({"version":"0.1.14","name":"0.1.14","url":"https://u/a","signature":"s"})",
         "duplicate field `version`"},
        {R"({"version":"0.1.14"})", "the `url` field was not set on the updater response"},
        {R"({"version":"0.1.14","url":"https://u/a"})",
         "the `signature` field was not set on the updater response"},
        {R"({"version":"0.1.14","pub_date":"2026-11-20 10:00","url":"https://u/a","signature":"s"})",
         "invalid value for `pub_date`: "},
        {R"({"version":"0.1","url":"https://u/a","signature":"s"})", "invalid semantic version"},
        {R"({"version":14,"url":"https://u/a","signature":"s"})",
         "invalid type: integer `14`, expected a string"},
        {R"({"version":"0.1.14","platforms":{"linux-x86_64":{"url":"https://u/a"}}})",
         "missing field `signature`"},
        {R"({"version":"0.1.14","platforms":{"linux-x86_64":{"url":"/relative","signature":"s"}}})",
         ""},
        {R"({"version":)", "EOF while parsing a value"},
        {"[1,2]", "invalid type: integer `1`, expected a string"},
        {"", "EOF while parsing a value"},
    };
    for (const Case& c : cases) {
        const auto release = read_release_manifest(c.body);
        ASSERT_FALSE(release) << c.body;
        // A search for a part of the message rather than equality; the empty expected text matches
        // any error.
        EXPECT_NE(release.error().find(c.error), std::string::npos)
            << c.body << " gave " << release.error();
    }
}

// Once "platforms" exists, a missing entry for this platform is an error, even though a top-level
// url and signature are present here.
TEST(ReleaseManifest, APlatformListWithoutThisPlatformOffersNothing) {
    const auto release = read_release_manifest(
        R"({"version":"0.1.14","platforms":{"windows-x86_64":{"url":"https://u/a","signature":"s"}},)"
        R"("url":"https://u/top","signature":"top"})");
    ASSERT_TRUE(release) << release.error();
    const auto link = installer_for(*release, "linux-x86_64");
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error(),
              "None of the fallback platforms `[\"linux-x86_64\"]` were found in the response "
              "`platforms` object");
}

// With its last argument true, check_signed_version needs a tab-separated "version:" field naming
// the announced version. The field may sit among others and carry a "v". Build metadata counts, so
// "0.1.14+build.1" against "0.1.14" is a mismatch. Equal texts pass even when they are no version.
// Of two version fields the first decides, so 0.1.15 is reported. The key is case-sensitive:
// "Version:" counts as absent, as does an empty comment.
TEST(SignedVersion, TheTrustedCommentMustNameTheAnnouncedVersion) {
    const std::string mismatch_tail =
        ". The endpoint response may have been tampered with to force installing a different "
        "release.";
    struct Case {
        std::string comment;
        std::string announced;
        std::string error;  // empty: accepted
    };
    const std::vector<Case> cases{
        {"timestamp:1\tversion:0.1.14", "0.1.14", ""},
        {"version:v0.1.14\tfile:x", "0.1.14", ""},
        {"version:0.1.14+build.1", "0.1.14+build.1", ""},
        {"version:not-a-version", "not-a-version", ""},
        {"timestamp:1\tversion:0.1.15\tversion:0.1.14", "0.1.14",
         "The update was signed for version 0.1.15 but the update endpoint announced version "
         "0.1.14" +
             mismatch_tail},
        {"version:0.1.14+build.1", "0.1.14",
         "The update was signed for version 0.1.14+build.1 but the update endpoint announced "
         "version 0.1.14" +
             mismatch_tail},
        {"timestamp:1\tfile:tavro", "0.1.14", std::string(kNoSignedVersion)},
        {"", "0.1.14", std::string(kNoSignedVersion)},
        {"Version:0.1.14", "0.1.14", std::string(kNoSignedVersion)},
    };
    for (const Case& c : cases) {
        const auto checked = check_signed_version(c.comment, c.announced, true);
        // An accepted check maps to the empty text, so one comparison covers both outcomes.
        EXPECT_EQ(checked ? std::string() : checked.error(), c.error) << c.comment;
    }
    // With the requirement off, a comment with no version field passes.
    EXPECT_TRUE(check_signed_version("timestamp:1", "0.1.14", false));
}

class InstallerSignature : public ::testing::Test {
protected:
    // The configured key is the base64 of the signer's whole public key file, the same encoding
    // ShellUpdateCheck puts in settings.public_key.
    SignatureCheck check() const { return {base64::encode(signer_.public_key_file()), true}; }
    static std::string signature_text(const testing::MinisignSigner& signer,
                                      std::string_view installer, std::string_view comment,
                                      SignatureAlgorithm algorithm) {
        // The signature text is the base64 of the signer's whole signature file, the form a
        // manifest's "signature" field carries.
        return base64::encode(signer.sign(installer, comment, algorithm));
    }

    testing::MinisignSigner signer_;
    std::string installer_ =
        "\x7f"
        "ELF the new shell";
};

// Both a prehashed and a legacy signature by the configured key verify, each with a trusted
// comment naming the announced 0.1.14.
TEST_F(InstallerSignature, BothAlgorithmsOfTheConfiguredKeyVerify) {
    for (const auto algorithm : {SignatureAlgorithm::Prehashed, SignatureAlgorithm::Legacy}) {
        const auto verified = verify_installer(
            check(), signature_text(signer_, installer_, "version:0.1.14", algorithm),
            bytes_of(installer_), "0.1.14");
        EXPECT_TRUE(verified) << verified.error();
    }
}

// Each failure is told by the start of its message. Another signer's key is named after "signed by
// key". A changed installer fails verification. The signature must be base64 and then a signature
// file. The configured key must decode to a public key file, and an empty key fails under "updater
// public key: " before the good signature counts.
TEST_F(InstallerSignature, RefusesAnotherKeyATamperedFileAndBadTexts) {
    const testing::MinisignSigner other;
    const std::string good =
        signature_text(signer_, installer_, "version:0.1.14", SignatureAlgorithm::Prehashed);
    struct Case {
        SignatureCheck check;
        std::string signature;
        std::string installer;
        std::string error;
    };
    const std::vector<Case> cases{
        {check(),
         signature_text(other, installer_, "version:0.1.14", SignatureAlgorithm::Prehashed),
         installer_, "minisign verify: signed by key "},
        {check(), good, installer_ + "!", "minisign verify"},
        {check(), "not base64!", installer_, "update signature: invalid base64"},
        {check(), base64::encode("two\nlines\n"), installer_, "update signature: "},
        {{"", true}, good, installer_, "updater public key: "},
        {{base64::encode("untrusted comment: x\nnot a key\n"), true},
         good,
         installer_,
         "updater public key: "},
    };
    for (const Case& c : cases) {
        const auto verified =
            verify_installer(c.check, c.signature, bytes_of(c.installer), "0.1.14");
        ASSERT_FALSE(verified) << c.error;
        // rfind with position 0 only tries a match at the start, so this is a starts-with test.
        EXPECT_EQ(verified.error().rfind(c.error, 0), 0U) << verified.error();
    }
}

}  // namespace
}  // namespace tavro::shell_update
