// application/x-www-form-urlencoded: the body of an HTML form post and the query of most URLs.
//
// Parsing never fails: "+" is a space, a bad escape ("%zz", a lone "%") is kept as it is, and bytes
// that are not UTF-8 become U+FFFD, so names and values are always valid UTF-8. Pairs keep their
// order and duplicates. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavro {

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// Splits on "&", skips empty pieces, splits each at its first "=" (none: the value is empty) and
// decodes both sides.
[[nodiscard]] FormPairs parse_form_urlencoded(std::string_view input);

// The inverse: names and values percent-encoded, spaces as "+", joined with "=" and "&".
[[nodiscard]] std::string serialize_form_urlencoded(const FormPairs& pairs);

}  // namespace tavro
