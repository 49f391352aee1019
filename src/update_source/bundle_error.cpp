/*
 * Builds every BundleError kind together with its display text. Each factory pairs one Kind with a
 * fixed phrase and appends the caller's string views through `joined`, so the text holds exactly
 * what was passed, with no quoting, trimming or separators added.
 */
#include "update_source/bundle_error.h"

namespace tavro::update_source {

namespace {

BundleError make(BundleError::Kind kind, std::string message) {
    return BundleError{kind, std::move(message)};
}

// Appends the parts in order with nothing between them, so each phrase carries its own spaces:
// {"network: ", "timed out"} gives "network: timed out".
std::string joined(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (const std::string_view part : parts) out.append(part);
    return out;
}

}  // namespace

BundleError BundleError::bad_signature() {
    return make(Kind::BadSignature, "manifest signature does not verify");
}

BundleError BundleError::bad_manifest(std::string_view reason) {
    return make(Kind::BadManifest, joined({"bad manifest: ", reason}));
}

// For example, `not_newer("1.2.0", "1.3.0")` reads "bundle 1.2.0 is not newer than 1.3.0".
BundleError BundleError::not_newer(std::string_view version, std::string_view newest) {
    return make(Kind::NotNewer, joined({"bundle ", version, " is not newer than ", newest}));
}

BundleError BundleError::failed_before(std::string_view version) {
    return make(Kind::FailedBefore, joined({"bundle ", version, " failed to boot before"}));
}

// For example, `("2.0.0", "1.4.0")` reads "shell update needed (bundle needs shell 2.0.0, this is
// 1.4.0)".
BundleError BundleError::shell_update_needed(std::string_view min_shell,
                                             std::string_view this_shell) {
    return make(Kind::ShellUpdateNeeded, joined({"shell update needed (bundle needs shell ",
                                                 min_shell, ", this is ", this_shell, ")"}));
}

BundleError BundleError::expired(std::string_view expires) {
    return make(Kind::Expired, joined({"manifest expired at ", expires}));
}

BundleError BundleError::wrong_target(std::string_view reason) {
    return make(Kind::WrongTarget, joined({"manifest is for another target: ", reason}));
}

BundleError BundleError::digest() {
    return make(Kind::Digest, "bundle zip does not match the signed sha256");
}

BundleError BundleError::bad_zip(std::string_view reason) {
    return make(Kind::BadZip, joined({"bad bundle zip: ", reason}));
}

// `shell_manifest_url` also words its address failures with this, and keeps only the message.
BundleError BundleError::network(std::string_view reason) {
    return make(Kind::Network, joined({"network: ", reason}));
}

BundleError BundleError::io(std::string_view text) {
    return make(Kind::Io, joined({"io: ", text}));
}

}  // namespace tavro::update_source
