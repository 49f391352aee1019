/*
 * Tests the minisign key and signature decoders and the verifier, against the real minisign
 * command line tool in both directions. The key and signature tests feed each decoder one good
 * input and then malformed variants, made by truncating base64, resizing the decoded bytes or
 * swapping one line of a signature file. The fixture tests sign with the minisign command and
 * verify with our code, and the last test does the reverse. Between them they cover the prehashed
 * and legacy algorithms, wrong keys and tampered bodies or comments.
 */
#include "base/minisign.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64.h"
#include "support/minisign_signer.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace tavro::minisign {
namespace {

namespace fs = std::filesystem;
using testing::MinisignSigner;
using testing::read_file;
using testing::run_command;
using testing::write_file;

const fs::path kDevKeyFolder = fs::path(TAVRO_TEST_DATA_DIR) / "updater";

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    // Returns a view of the text's own bytes without copying, so the span is valid only while
    // `text` is alive.
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string base64_of_size(std::size_t size, std::uint8_t first = 'E', std::uint8_t second = 'd') {
    // Builds `size` bytes of filler 7 and sets the first two bytes to the algorithm tag under
    // test. For example, base64_of_size(42, 'E', 'D') is a well-formed 56-character key whose key
    // id and key bytes are all 7s.
    std::vector<std::uint8_t> bytes(size, 7);
    if (size > 0) bytes[0] = first;
    if (size > 1) bytes[1] = second;
    return base64::encode(bytes);
}

// Replaces line `index` (from 0) of a signature file.
std::string with_line(std::string_view text, std::size_t index, std::string_view line) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Splits on '\n' and stops once the text is used up, so a trailing newline yields no empty
    // last line. For example, "a\nb\n" becomes {"a", "b"} and is rebuilt as "a\nb\n".
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        lines.emplace_back(text.substr(start, end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    // at() throws for an index past the last line instead of silently growing the document.
    lines.at(index) = std::string(line);
    std::string out;
    for (const std::string& l : lines) out += l + "\n";
    return out;
}

TEST(MinisignKey, DecodesTheDevelopmentKey) {
    const auto key = decode_public_key_file(read_file(kDevKeyFolder / "dev.pub"));
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(key_id_text(key->key_id), "864CAA61F032AC1E");
    EXPECT_EQ(encode_public_key(*key), "RWQerDLwYapMhtzExYmU+6ZRUXWu5xhrHll4I2NsDQnGnDQDbhBfahci");
}

TEST(MinisignKey, RefusesAnythingButTheExactForm) {
    const std::string good = "RWQerDLwYapMhtzExYmU+6ZRUXWu5xhrHll4I2NsDQnGnDQDbhBfahci";
    ASSERT_TRUE(decode_public_key(good));
    const std::string cases[] = {
        "",
        good + "\n",         // the caller trims; the decoder does not
        " " + good,          // likewise
        good.substr(0, 52),  // 39 bytes
        good + "AAAA",       // 45 bytes
        base64_of_size(41),  // one byte short
        base64_of_size(43),  // one byte long
        base64_of_size(42, 'e', 'd'),
        base64_of_size(42, 'E', 'x'),
        good.substr(0, 20) + "*" + good.substr(21),  // outside the alphabet
    };
    for (const std::string& text : cases) EXPECT_FALSE(decode_public_key(text)) << text;
    // The same 42-byte shape is accepted with the 'E','D' tag, so each refusal above comes from
    // the size or tag alone.
    EXPECT_TRUE(decode_public_key(base64_of_size(42, 'E', 'D')));
    EXPECT_FALSE(decode_public_key_file(good + "\n"));  // no comment line
}

TEST(MinisignSignature, RefusesMalformedDocuments) {
    const MinisignSigner signer;
    const std::string good = signer.sign("body");
    ASSERT_TRUE(decode_signature(good));
    const std::string cases[] = {
        "",
        "untrusted comment: x\n",
        good.substr(0, good.rfind('\n', good.size() - 2) + 1),  // three lines
        with_line(good, 2, "trusted comment:no space"),
        with_line(good, 2, "Trusted comment: x"),
        with_line(good, 1, base64_of_size(73, 'E', 'D')),
        with_line(good, 1, base64_of_size(75, 'E', 'D')),
        with_line(good, 1, base64_of_size(74, 'E', 'E')),
        with_line(good, 1, base64_of_size(74, 'F', 'D')),
        with_line(good, 3, base64_of_size(63)),
        with_line(good, 3, base64_of_size(65)),
        with_line(good, 1, base64_of_size(74, 'E', 'D') + " "),
    };
    for (const std::string& text : cases) EXPECT_FALSE(decode_signature(text)) << text;
}

TEST(MinisignSignature, ReadsCrlfLinesAndIgnoresWhatFollowsTheFourth) {
    const MinisignSigner signer;
    std::string crlf;
    // Inserts '\r' before each '\n', so every line ends in CRLF.
    for (const char c : signer.sign("body", "tc")) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    const auto signature = decode_signature(crlf + "a fifth line\n");
    ASSERT_TRUE(signature) << signature.error();
    EXPECT_EQ(signature->trusted_comment, "tc");
    EXPECT_TRUE(verify(signer.public_key(), *signature, bytes_of("body")));
}

// Fixtures made by the minisign command with the development key, checked by our verifier.
class MinisignCommand : public ::testing::Test {
protected:
    // Signs `body` with the development key; `extra` adds options such as "-l".
    std::string sign_with_minisign(std::string_view body, std::vector<std::string> extra = {}) {
        const fs::path file = dir_.path() / "body";
        write_file(file, body);
        std::vector<std::string> args{
            "minisign", "-S",          "-s", (kDevKeyFolder / "dev.key").string(),
            "-m",       file.string(), "-t", "tavro test fixture"};
        args.insert(args.end(), extra.begin(), extra.end());
        const auto outcome = run_command(args);
        EXPECT_EQ(outcome.exit_code, 0) << outcome.output;
        return read_file(file.string() + ".minisig");
    }

    // Dereferences without checking; the DecodesTheDevelopmentKey test shows this file decodes.
    PublicKey dev_key() { return *decode_public_key_file(read_file(kDevKeyFolder / "dev.pub")); }

    testing::TempDir dir_;
};

TEST_F(MinisignCommand, ItsPrehashedSignatureVerifies) {
    const std::string body = R"({"version":"2026.11.18-1"})";
    const auto signature = decode_signature(sign_with_minisign(body));
    ASSERT_TRUE(signature) << signature.error();
    // minisign signs prehashed unless given -l.
    EXPECT_EQ(signature->algorithm, SignatureAlgorithm::Prehashed);
    EXPECT_EQ(signature->trusted_comment, "tavro test fixture");
    EXPECT_TRUE(verify(dev_key(), *signature, bytes_of(body)));
    // The prehashed path signs the BLAKE2b-512 digest, so checking that digest must give the same
    // answer as verifying the body.
    EXPECT_TRUE(verify_prehashed(dev_key(), *signature, *crypto::blake2b512(body)));
}

TEST_F(MinisignCommand, LegacyWrongKeyAndTamperingAreRefused) {
    const std::string body = "the signed document\n";
    const std::string prehashed = sign_with_minisign(body);
    const std::string legacy = sign_with_minisign(body, {"-l"});
    const MinisignSigner stranger;

    const auto legacy_signature = decode_signature(legacy);
    ASSERT_TRUE(legacy_signature) << legacy_signature.error();
    EXPECT_EQ(legacy_signature->algorithm, SignatureAlgorithm::Legacy);
    // The default acceptance refuses legacy signatures even when they are genuine; they pass only
    // when PrehashedOrLegacy is asked for.
    EXPECT_FALSE(verify(dev_key(), *legacy_signature, bytes_of(body)));
    EXPECT_TRUE(verify(dev_key(), *legacy_signature, bytes_of(body), Accept::PrehashedOrLegacy));

    const auto signature = *decode_signature(prehashed);
    EXPECT_FALSE(verify(stranger.public_key(), signature, bytes_of(body)));
    // A body changed by one added space or one removed newline must fail.
    EXPECT_FALSE(verify(dev_key(), signature, bytes_of("the signed document \n")));
    EXPECT_FALSE(verify(dev_key(), signature, bytes_of("the signed document")));

    auto other_comment = signature;
    other_comment.trusted_comment += "!";
    // The trusted comment is covered by the global signature, so editing it, in memory or in the
    // file text, must fail.
    EXPECT_FALSE(verify(dev_key(), other_comment, bytes_of(body)));
    const auto rewritten = decode_signature(with_line(prehashed, 2, "trusted comment: forged"));
    ASSERT_TRUE(rewritten);
    EXPECT_FALSE(verify(dev_key(), *rewritten, bytes_of(body)));

    // The same key under another key id is another key.
    PublicKey renamed = dev_key();
    // Flipping one bit of the key id makes the key id mismatch the signature's key id while the
    // key bytes stay the same.
    renamed.key_id[0] ^= 1;
    EXPECT_FALSE(verify(renamed, signature, bytes_of(body)));
}

// Our signer's output, checked by the minisign command: the formats agree both ways.
TEST_F(MinisignCommand, VerifiesWhatOurSignerWrites) {
    const MinisignSigner signer;
    const fs::path file = dir_.path() / "doc";
    const fs::path pub = dir_.path() / "key.pub";
    write_file(file, "a document\n");
    write_file(pub, signer.public_key_file());
    const auto check = [&](const std::string& signature, std::vector<std::string> extra = {}) {
        // Each call overwrites the same .minisig file, so the checks run one after another on the
        // same paths.
        write_file(file.string() + ".minisig", signature);
        std::vector<std::string> args{"minisign", "-V", "-p", pub.string(), "-m", file.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return run_command(args);
    };
    const auto prehashed = check(signer.sign("a document\n", "made by the test signer"));
    EXPECT_EQ(prehashed.exit_code, 0) << prehashed.output;
    // On success minisign prints the trusted comment, which shows that it read our comment line.
    EXPECT_NE(prehashed.output.find("made by the test signer"), std::string::npos);
    const auto legacy = check(signer.sign("a document\n", "legacy", SignatureAlgorithm::Legacy));
    EXPECT_EQ(legacy.exit_code, 0) << legacy.output;
    // -H makes minisign require a prehashed signature, so a legacy one must be refused.
    EXPECT_NE(
        check(signer.sign("a document\n", "legacy", SignatureAlgorithm::Legacy), {"-H"}).exit_code,
        0);
    // A signature over a different body must not verify for this file.
    EXPECT_NE(check(signer.sign("another document\n")).exit_code, 0);
}

}  // namespace
}  // namespace tavro::minisign
