// `BundleError`: the error of the web-bundle update path, from fetching the manifest to unpacking
// the bundle. Eleven kinds, each with a fixed display text into which its payloads are written
// unchanged; that text is what "state.json" records as the last error and what the failure line
// on standard error shows. The fetcher (bundle_fetcher.h) answers its Network and Io kinds, and
// the shell's self-update words an address it cannot form from the update source as its Network
// text.
//
// A plain value; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tavro::update_source {

struct BundleError {
    enum class Kind : std::uint8_t {
        BadSignature,       // "manifest signature does not verify"
        BadManifest,        // "bad manifest: {reason}"
        NotNewer,           // "bundle {version} is not newer than {newest}"
        FailedBefore,       // "bundle {version} failed to boot before"
        ShellUpdateNeeded,  // "shell update needed (bundle needs shell {min}, this is {ours})"
        Expired,            // "manifest expired at {expires}"
        WrongTarget,        // "manifest is for another target: {reason}"
        Digest,             // "bundle zip does not match the signed sha256"
        BadZip,             // "bad bundle zip: {reason}"
        Network,            // "network: {reason}"
        Io,                 // "io: {the I/O error's text}"
    };

    Kind kind = Kind::Io;
    // The display text.
    std::string message;

    friend bool operator==(const BundleError&, const BundleError&) = default;

    [[nodiscard]] static BundleError bad_signature();
    [[nodiscard]] static BundleError bad_manifest(std::string_view reason);
    [[nodiscard]] static BundleError not_newer(std::string_view version, std::string_view newest);
    [[nodiscard]] static BundleError failed_before(std::string_view version);
    [[nodiscard]] static BundleError shell_update_needed(std::string_view min_shell,
                                                         std::string_view this_shell);
    [[nodiscard]] static BundleError expired(std::string_view expires);
    [[nodiscard]] static BundleError wrong_target(std::string_view reason);
    [[nodiscard]] static BundleError digest();
    [[nodiscard]] static BundleError bad_zip(std::string_view reason);
    [[nodiscard]] static BundleError network(std::string_view reason);
    // From an I/O error's display text ("context: cause" with the system's message).
    [[nodiscard]] static BundleError io(std::string_view text);
};

}  // namespace tavro::update_source
