// The MIME type of a file served to the webview, guessed from its leading bytes and then its name.
//
// 1. Unless the name ends in ".svg", the content is matched against well-known file signatures
//    (images, fonts, WebAssembly, executables, archives, audio, video, documents, and the opening
//    markers of HTML, XML and shell scripts); a match other than "text/plain" is the answer.
// 2. Otherwise the extension (the text after the last dot of the name, the whole name without a
//    dot) decides, compared exactly: js/mjs, css/less/sass/styl, csv, html, ico, json, jsonld,
//    mp4, bin, rtf, svg, txt; anything else is "text/html".
//
// Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace tavro::web_bundle {

// The type of a known file signature at the start of `content`, or nothing.
[[nodiscard]] std::optional<std::string_view> sniff_mime_type(
    std::span<const std::uint8_t> content);

// The type by the extension table alone.
[[nodiscard]] std::string_view mime_type_from_name(std::string_view name);

[[nodiscard]] std::string_view guess_mime_type(std::span<const std::uint8_t> content,
                                               std::string_view name);

}  // namespace tavro::web_bundle
