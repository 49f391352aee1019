// A minisign signer of our own for tests: a fresh Ed25519 key with a random key id, writing the
// public-key and signature files minisign writes. Its output is checked against the `minisign`
// command itself, so fixtures made with it are ones minisign would accept.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/minisign.h"

namespace tavro::testing {

class MinisignSigner {
public:
    MinisignSigner() {
        auto pair = crypto::Ed25519KeyPair::generate();
        if (!pair) ADD_FAILURE() << pair.error();
        pair_.emplace(std::move(*pair));
        if (!crypto::fill_random(key_id_)) ADD_FAILURE() << "random key id";
    }

    [[nodiscard]] minisign::PublicKey public_key() const {
        return {.key_id = key_id_, .key = pair_->public_key()};
    }
    // The 56-character base64 line.
    [[nodiscard]] std::string public_key_text() const {
        return minisign::encode_public_key(public_key());
    }
    // The file `minisign -G` writes.
    [[nodiscard]] std::string public_key_file() const {
        return "untrusted comment: minisign public key " + minisign::key_id_text(key_id_) + "\n" +
               public_key_text() + "\n";
    }

    // The signature file of `message`.
    [[nodiscard]] std::string sign(
        std::string_view message, std::string_view trusted_comment = "timestamp:1700000000",
        minisign::SignatureAlgorithm algorithm = minisign::SignatureAlgorithm::Prehashed) const {
        minisign::Signature signature;
        signature.untrusted_comment = "untrusted comment: signature from the test signer";
        signature.algorithm = algorithm;
        signature.key_id = key_id_;
        signature.trusted_comment = std::string(trusted_comment);
        if (algorithm == minisign::SignatureAlgorithm::Prehashed) {
            signature.signature =
                *pair_->sign(std::span<const std::uint8_t>(*crypto::blake2b512(message)));
        } else {
            signature.signature = *pair_->sign(message);
        }
        std::string global(signature.signature.begin(), signature.signature.end());
        global += signature.trusted_comment;
        signature.global_signature = *pair_->sign(global);
        return minisign::encode_signature(signature);
    }

private:
    std::optional<crypto::Ed25519KeyPair> pair_;
    minisign::KeyId key_id_{};
};

}  // namespace tavro::testing
