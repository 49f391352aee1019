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

// Reads the pairs in five steps:
// 1. split on "&";
// 2. skip empty pieces;
// 3. split each at its first "=" (none: the value is empty);
// 4. in name and value, "+" becomes a space;
// 5. both are percent-decoded and read as UTF-8, a bad sequence becoming U+FFFD.
[[nodiscard]] FormPairs parse_form_urlencoded(std::string_view input);

// The inverse: names and values percent-encoded, spaces as "+", joined with "=" and "&".
[[nodiscard]] std::string serialize_form_urlencoded(const FormPairs& pairs);

}  // namespace tavro
