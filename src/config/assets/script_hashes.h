// Content-security-policy hash sources of scripts: "'sha256-" + the padded standard base64 text of
// the SHA-256 digest + "'" (53 characters).
//
// `inline_script_bodies` is the scan that both the asset-table generator and the web-bundle server
// run over an HTML page, so that the hashes recorded at build time and those computed for a
// downloaded page come from the same reading of the page:
//   1. the page is decoded as UTF-8, each ill-formed sequence read as U+FFFD;
//   2. the searches run on a copy in which only A-Z are lowered, so tags match in any case;
//   3. from the position, find "<script" (S), the first ">" from S (G), and "</script" from G + 1
//      (C); a missing one ends the scan. The tag is [S, G), the body (G, C) of the decoded text,
//      unchanged; the scan goes on from C;
//   4. a body that is not empty, under a tag that does not contain "src=", is an inline script.
// Bodies come out in document order; equal bodies are all kept.
//
// Pure functions; thread-safe. The only error is a failure of the SHA-256 implementation.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"

namespace tavro::config {

[[nodiscard]] std::vector<std::string> inline_script_bodies(std::string_view page_bytes);

[[nodiscard]] Result<std::string> script_hash_source(std::span<const std::uint8_t> script);
[[nodiscard]] Result<std::string> script_hash_source(std::string_view script);

// The hash sources of the page's inline scripts, in document order.
[[nodiscard]] Result<std::vector<std::string>> inline_script_hash_sources(
    std::string_view page_bytes);

}  // namespace tavro::config
