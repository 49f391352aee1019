/*
 * Parses URL text into a Url whose components are offsets into one serialised href, following the
 * state machine of the URL standard. Url::parse replaces ill-formed UTF-8 and trims the input with
 * preprocess. UrlParser then feeds the input one byte at a time to the handler of its current
 * state. The handlers fill a UrlRecord, copy parts of the base URL where needed, and move the
 * pointer back when the next state must read the same byte again. Host text goes to parse_host,
 * which chooses between IPv6, opaque and domain handling; domains are mapped to ASCII through ICU,
 * and a domain that ends in a number becomes an IPv4 address. After the end marker, build writes
 * the record into href and records where each component starts and ends; the Url accessors slice
 * those ranges. All percent-encoding goes through constexpr bit tables.
 */
#include "base/url.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "base/text.h"

namespace tavro {

namespace {

// Bytes are read as unsigned char, so this end marker can never be confused with an input byte.
constexpr int kEof = -1;

// ---------------------------------------------------------------------------------------------
// Character classes and percent-encoding

constexpr bool is_ascii_alpha(int c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
constexpr bool is_ascii_digit(int c) {
    return c >= '0' && c <= '9';
}
constexpr bool is_ascii_alphanumeric(int c) {
    return is_ascii_alpha(c) || is_ascii_digit(c);
}

// Bit flags of kHostCharTable. Every byte forbidden in a host is also forbidden in a domain, but
// not the reverse.
enum HostCharClass : std::uint8_t { kForbiddenHost = 1, kForbiddenDomain = 2 };

constexpr std::array<std::uint8_t, 256> make_host_char_table() {
    std::array<std::uint8_t, 256> table{};
    // The explicit length keeps the leading NUL, which a constructor that stops at the first NUL
    // would drop.
    constexpr std::string_view kForbidden("\0\t\n\r #/:<>?@[\\]^|", 17);
    for (char c : kForbidden)
        table[static_cast<unsigned char>(c)] = kForbiddenHost | kForbiddenDomain;
    // Controls, '%' and DEL are forbidden only in domains. An opaque host may still contain them,
    // and parse_opaque_host percent-encodes the controls instead of refusing them.
    for (int c = 0; c <= 0x1F; ++c) table[c] |= kForbiddenDomain;
    table['%'] |= kForbiddenDomain;
    table[0x7F] |= kForbiddenDomain;
    return table;
}

constexpr std::array<std::uint8_t, 256> kHostCharTable = make_host_char_table();

constexpr bool is_forbidden_host_code_point(unsigned char c) {
    return kHostCharTable[c] & kForbiddenHost;
}

constexpr bool is_forbidden_domain_code_point(unsigned char c) {
    return kHostCharTable[c] & kForbiddenDomain;
}

bool contains_forbidden_domain_code_point(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) {
        return is_forbidden_domain_code_point(static_cast<unsigned char>(c));
    });
}

// One bit per set: bit n set means "encode in PercentEncodeSet(n)".
constexpr std::array<std::uint8_t, 256> make_encode_table() {
    // Bit n of an entry means the byte is encoded in the set whose enumerator converts to n, which
    // is what in_encode_set tests.
    std::array<std::uint8_t, 256> table{};
    auto add = [&](int set, std::string_view chars) {
        for (char ch : chars) table[static_cast<unsigned char>(ch)] |= std::uint8_t(1u << set);
    };
    for (int c = 0; c < 256; ++c) {
        // Controls and every byte from DEL up are in all eight sets. Bit 0 gets nothing else, so
        // set 0 encodes only these bytes.
        if (c <= 0x1F || c > 0x7E) table[c] = 0xFF;
    }
    // Sets 1 to 7 are numbered here. Set 2 has no name and receives only the common characters
    // added below.
    constexpr int kFragment = 1, kSpecialQuery = 3, kPath = 4, kUserinfo = 5, kComponent = 6,
                  kForm = 7;
    // From the path set on, each set holds every character of the set before it, except that set
    // 3's apostrophe is not carried into sets 4 to 6; set 7 adds it again.
    for (int set = kFragment; set <= kForm; ++set) {
        if (set == kFragment) {
            add(set, " \"<>`");
            continue;
        }
        add(set, " \"#<>");
        if (set == kSpecialQuery) add(set, "'");
        // So '?' is encoded inside a path segment but left as it is in a query or fragment.
        if (set >= kPath) add(set, "?`{}");
        if (set >= kUserinfo) add(set, "/:;=@[\\]^|");
        if (set >= kComponent) add(set, "$%&+,");
        if (set >= kForm) add(set, "!'()~");
    }
    return table;
}

constexpr std::array<std::uint8_t, 256> kEncodeTable = make_encode_table();

bool in_encode_set(unsigned char c, PercentEncodeSet set) {
    return kEncodeTable[c] & (1u << static_cast<int>(set));
}

void append_encoded_byte(std::string& out, unsigned char c, PercentEncodeSet set) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    // An encoded byte becomes '%' and two upper-case hex digits: a space (0x20) becomes "%20".
    if (in_encode_set(c, set)) {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    } else {
        out += static_cast<char>(c);
    }
}

// ---------------------------------------------------------------------------------------------
// Small predicates of the algorithm

bool is_special_scheme_name(std::string_view s) {
    // A special scheme makes the parser treat backslash as a slash, require a host, and use the
    // special query set.
    return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

bool is_windows_drive_letter(std::string_view s) {
    // Accepts "C|" as well as "C:", because a path segment may still have that form before the
    // parser normalises it.
    return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_ascii_alpha(s[0]) && s[1] == ':';
}

bool starts_with_windows_drive_letter(std::string_view s) {
    if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
    if (s.size() == 2) return true;
    // The drive letter must be the whole first segment: "C:/x" and "C:?q" count, "C:x" does not.
    char third = s[2];
    return third == '/' || third == '\\' || third == '?' || third == '#';
}

bool is_single_dot_segment(std::string_view s) {
    // "%2e" matches in either case, so "%2E" is a dot segment as well.
    return s == "." || text::equals_ignoring_ascii_case(s, "%2e");
}

bool is_double_dot_segment(std::string_view s) {
    return s == ".." || text::equals_ignoring_ascii_case(s, ".%2e") ||
           text::equals_ignoring_ascii_case(s, "%2e.") ||
           text::equals_ignoring_ascii_case(s, "%2e%2e");
}

// ---------------------------------------------------------------------------------------------
// IPv4

enum class NumberParse { Ok, Failure };

// Parses one dotted part: decimal, "0x" hex or "0" octal. Values too large for any address
// saturate at 2^32, which every caller rejects.
NumberParse parse_ipv4_number(std::string_view input, std::uint64_t& out) {
    // Capping at 2^32 keeps out * 16 + 15 far below 2^64, so the loop cannot overflow however many
    // digits a part has.
    constexpr std::uint64_t kSaturated = 1ull << 32;
    // An empty part is no number.
    if (input.empty()) return NumberParse::Failure;
    // The prefix picks the radix.
    int radix = 10;
    if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
        input.remove_prefix(2);
        radix = 16;
    } else if (input.size() >= 2 && input[0] == '0') {
        input.remove_prefix(1);
        radix = 8;
    }
    // "0x" alone is zero.
    out = 0;
    if (input.empty()) return NumberParse::Ok;
    // Every remaining character must be a digit of the radix.
    for (char c : input) {
        // One hex lookup serves every radix. A negative value, or one at or above the radix, fails
        // the part: '8' in octal and 'a' in decimal are examples.
        int digit = text::hex_value(c);
        if (digit < 0 || digit >= radix) return NumberParse::Failure;
        out = std::min(out * radix + digit, kSaturated);
    }
    return NumberParse::Ok;
}

std::vector<std::string_view> split_on_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = s.find('.', start);
        // With no further dot the substring runs to the end. The result always has at least one
        // part, and "a." gives "a" and an empty part.
        parts.push_back(s.substr(start, dot == std::string_view::npos ? dot : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts;
}

bool ends_in_a_number(std::string_view domain) {
    // Split on dots.
    auto parts = split_on_dots(domain);
    // A trailing dot does not count, unless it is all there is.
    if (parts.back().empty()) {
        // An empty domain is not a number. For "a.." only one empty part is dropped, and the empty
        // part left fails both tests below.
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    // The last part is all digits ...
    std::string_view last = parts.back();
    if (!last.empty() &&
        std::all_of(last.begin(), last.end(), [](char c) { return is_ascii_digit(c); }))
        return true;
    // ... or parses as a number of another radix.
    std::uint64_t ignored = 0;
    // So "example.0x1f" ends in a number, while "example.com" does not: 'c' is not a decimal
    // digit.
    return parse_ipv4_number(last, ignored) == NumberParse::Ok;
}

Result<std::uint32_t> parse_ipv4(std::string_view input) {
    // Split on dots, dropping one trailing empty part.
    auto parts = split_on_dots(input);
    // Unlike in ends_in_a_number, a lone empty part stays and then fails as no number.
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    // At most four parts.
    if (parts.size() > 4) return fail(std::string(kErrorInvalidIpv4));
    // Each part is a number.
    std::array<std::uint64_t, 4> numbers{};
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (parse_ipv4_number(parts[i], numbers[i]) == NumberParse::Failure)
            return fail(std::string(kErrorInvalidIpv4));
    }
    // All but the last part are bytes.
    const std::size_t count = parts.size();
    for (std::size_t i = 0; i + 1 < count; ++i) {
        if (numbers[i] > 255) return fail(std::string(kErrorInvalidIpv4));
    }
    // The last part fills the remaining bytes.
    if (numbers[count - 1] >= (1ull << (8 * (5 - count))))
        return fail(std::string(kErrorInvalidIpv4));
    // Combine.
    std::uint64_t ipv4 = numbers[count - 1];
    // Part i lands in byte 3 - i counted from the least significant byte, so the first part is
    // always the top byte.
    for (std::size_t i = 0; i + 1 < count; ++i) ipv4 += numbers[i] << (8 * (3 - i));
    return static_cast<std::uint32_t>(ipv4);
}

std::string serialize_ipv4(std::uint32_t address) {
    std::string out;
    // Most significant byte first, each in decimal.
    for (int i = 3; i >= 0; --i) {
        out += std::to_string((address >> (8 * i)) & 0xFF);
        if (i != 0) out += '.';
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// IPv6

using Ipv6Address = std::array<std::uint16_t, 8>;

// The dotted IPv4 tail of an IPv6 address ("::1.2.3.4"), starting at `pointer`; fills two pieces.
bool parse_ipv6_ipv4_tail(std::string_view input, std::size_t& pointer, Ipv6Address& address,
                          int& piece_index) {
    auto at = [&](std::size_t i) { return i < input.size() ? int(input[i]) : kEof; };
    // There must be room for two pieces.
    if (piece_index > 6) return false;
    // Four decimal numbers, each a byte without leading zeros.
    int numbers_seen = 0;
    while (at(pointer) != kEof) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
            // Every number after the first needs a dot before it; a fifth number or a trailing dot
            // fails here.
            if (at(pointer) == '.' && numbers_seen < 4) {
                ++pointer;
            } else {
                return false;
            }
        }
        if (!is_ascii_digit(at(pointer))) return false;
        while (is_ascii_digit(at(pointer))) {
            int number = at(pointer) - '0';
            if (ipv4_piece == -1) {
                ipv4_piece = number;
            } else if (ipv4_piece == 0) {
                return false;
            } else {
                ipv4_piece = ipv4_piece * 10 + number;
            }
            if (ipv4_piece > 255) return false;
            ++pointer;
        }
        address[piece_index] = std::uint16_t(address[piece_index] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
    }
    // Exactly four numbers.
    return numbers_seen == 4;
}

Result<Ipv6Address> parse_ipv6(std::string_view input) {
    auto failure = [] { return fail(std::string(kErrorInvalidIpv6)); };
    auto at = [&](std::size_t i) { return i < input.size() ? int(input[i]) : kEof; };
    Ipv6Address address{};
    int piece_index = 0;
    // -1 means no "::" has been seen; otherwise it is the piece index where the pieces after "::"
    // begin.
    int compress = -1;
    std::size_t pointer = 0;
    // A leading "::".
    if (at(pointer) == ':') {
        if (at(pointer + 1) != ':') return failure();
        pointer += 2;
        // "::" stands for at least one zero piece, so the index skips one before the following
        // pieces are stored.
        ++piece_index;
        compress = piece_index;
    }
    // Pieces.
    while (at(pointer) != kEof) {
        // A ninth piece never fits.
        if (piece_index == 8) return failure();
        if (at(pointer) == ':') {
            // A second "::" is refused.
            if (compress != -1) return failure();
            ++pointer;
            ++piece_index;
            compress = piece_index;
            continue;
        }
        int value = 0;
        int length = 0;
        // At most four hex digits are read. A fifth digit is then neither ':' nor the end, so the
        // check below fails.
        while (length < 4 && at(pointer) != kEof && text::is_ascii_hex_digit(char(at(pointer)))) {
            value = value * 0x10 + text::hex_value(char(at(pointer)));
            ++pointer;
            ++length;
        }
        if (at(pointer) == '.') {
            if (length == 0) return failure();
            // The digits just read begin a dotted IPv4 tail, so the pointer goes back to their
            // start and the tail parser reads them again as decimal.
            pointer -= length;
            if (!parse_ipv6_ipv4_tail(input, pointer, address, piece_index)) return failure();
            break;
        }
        if (at(pointer) == ':') {
            ++pointer;
            // A single trailing ':' is refused.
            if (at(pointer) == kEof) return failure();
        } else if (at(pointer) != kEof) {
            return failure();
        }
        address[piece_index] = std::uint16_t(value);
        ++piece_index;
    }
    // Move the pieces after "::" to the end.
    if (compress != -1) {
        // The pieces written after "::" move to the end, last one first, so their order is kept.
        // Example "1::2": 1 is stored at index 0, "::" sets compress to 2, and 2 is stored at
        // index 2; one swap moves it to index 7, giving 1:0:0:0:0:0:0:2.
        int swaps = piece_index - compress;
        piece_index = 7;
        while (piece_index != 0 && swaps > 0) {
            std::swap(address[piece_index], address[compress + swaps - 1]);
            --piece_index;
            --swaps;
        }
    } else if (piece_index != 8) {
        // Without "::" all eight pieces are needed.
        return failure();
    }
    return address;
}

std::string serialize_ipv6(const Ipv6Address& address) {
    // The first longest run of two or more zero pieces is compressed.
    int compress = -1;
    // Starting at 1 means only runs of two or more zeros are compressed. The strict comparison
    // keeps the first of equally long runs.
    int best = 1;
    for (int i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        int end = i;
        while (end < 8 && address[end] == 0) ++end;
        if (end - i > best) {
            best = end - i;
            compress = i;
        }
        i = end;
    }
    // Pieces in lowercase hex.
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "[";
    bool ignore0 = false;
    for (int i = 0; i < 8; ++i) {
        // Skips the rest of the compressed run.
        if (ignore0 && address[i] == 0) continue;
        ignore0 = false;
        if (compress == i) {
            // The piece before the run has already written its ':', so only one more is added,
            // except at the start. [1,0,0,0,0,0,0,0] gives "[1::]", and seven zeros followed by 1
            // give "[::1]".
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        std::uint16_t piece = address[i];
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            int digit = (piece >> shift) & 0xF;
            // Leading zero digits are left out, but the last digit is always written, so a zero
            // piece outside the run prints "0".
            if (digit != 0 || started || shift == 0) {
                out += kHex[digit];
                started = true;
            }
        }
        if (i != 7) out += ':';
    }
    out += ']';
    return out;
}

// ---------------------------------------------------------------------------------------------
// Hosts

// UTS 46 as the URL standard asks for it: non-transitional mapping, STD3 rules off, the bidi and
// joiner checks on; the hyphen checks and the DNS length limits are off, so those errors are not
// failures here. ICU is what the webview's engine maps hosts with, and applies the mapping and the
// validity of one Unicode version throughout, so whatever it writes it reads back unchanged. An ICU
// UTS 46 object is immutable and may be used from any thread at once.
const UIDNA* uts46() {
    // The language runs this initialisation once, even when several threads make the first call
    // together. A failed open yields null, and every later call sees that null as well.
    static const UIDNA* const idna = [] {
        UErrorCode error = U_ZERO_ERROR;
        UIDNA* opened =
            uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
                            &error);
        return U_SUCCESS(error) ? opened : nullptr;
    }();
    return idna;
}

// Error flags that uts46_to_ascii tolerates: empty or over-long labels and names, and the hyphen
// checks. Any other flag makes the domain invalid.
constexpr std::uint32_t kIgnoredIdnaErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

Result<std::string> uts46_to_ascii(const std::string& domain) {
    const UIDNA* idna = uts46();
    // The limit keeps the buffer size computed below, about twice the input, within the int32
    // lengths that ICU takes.
    if (idna == nullptr || domain.size() > std::size_t(INT32_MAX / 4)) {
        return fail(std::string(kErrorInvalidDomainName));
    }
    // A first guess at the output size; when it is too small, ICU reports the real size.
    std::string out(domain.size() * 2 + 64, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode error = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        const std::int32_t length =
            uidna_nameToASCII_UTF8(idna, domain.data(), std::int32_t(domain.size()), out.data(),
                                   std::int32_t(out.size()), &info, &error);
        // On overflow ICU returns the length it needs, so the buffer is resized and the call is
        // made once more. A second overflow falls through to failure.
        if (error == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
            out.resize(std::size_t(length));
            continue;
        }
        if (U_FAILURE(error) || (info.errors & ~kIgnoredIdnaErrors) != 0) break;
        // Trims the buffer to the length actually written.
        out.resize(std::size_t(length));
        return out;
    }
    return fail(std::string(kErrorInvalidDomainName));
}

Result<std::string> domain_to_ascii(const std::string& domain) {
    auto is_ascii = [](std::string_view s) {
        return std::all_of(s.begin(), s.end(),
                           [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    };
    // An "xn--" label is already in ACE form, so it must go through ICU to be checked rather than
    // merely lowercased.
    auto has_ace_label = [](std::string_view s) {
        for (std::string_view label : split_on_dots(s)) {
            if (label.size() >= 4 && text::equals_ignoring_ascii_case(label.substr(0, 4), "xn--"))
                return true;
        }
        return false;
    };
    std::string result;
    // Pure ASCII with no ACE label is only lowercased, without calling ICU: "Example.COM" becomes
    // "example.com".
    if (is_ascii(domain) && !has_ace_label(domain)) {
        // Plain ASCII needs no mapping beyond lowercase.
        result = text::ascii_lowercase(domain);
    } else {
        // A forbidden ASCII character stays forbidden through the mapping; catching it first gives
        // the more telling error.
        if (contains_forbidden_domain_code_point(domain)) {
            return fail(std::string(kErrorInvalidDomainCharacter));
        }
        result = TAVRO_TRY(uts46_to_ascii(domain));
    }
    // The mapping may remove everything (soft hyphens) or produce forbidden characters
    // (fullwidth percent sign).
    if (result.empty()) return fail(std::string(kErrorInvalidDomainName));
    if (contains_forbidden_domain_code_point(result)) {
        return fail(std::string(kErrorInvalidDomainCharacter));
    }
    return result;
}

Result<std::string> parse_opaque_host(std::string_view input) {
    // Forbidden host code points are refused.
    for (char c : input) {
        if (is_forbidden_host_code_point(static_cast<unsigned char>(c))) {
            return fail(std::string(kErrorInvalidDomainCharacter));
        }
    }
    // Everything else is kept, C0 controls and non-ASCII percent-encoded.
    return percent_encode(input, PercentEncodeSet::C0Control);
}

enum class HostKind { Special, Opaque };

// Parses a host and returns its serialisation.
Result<std::string> parse_host(std::string_view input, HostKind kind) {
    // An IPv6 address in brackets.
    if (!input.empty() && input.front() == '[') {
        // A '[' needs a matching ']' as the very last character, so "[" alone and "[::1" fail.
        if (input.size() < 2 || input.back() != ']') return fail(std::string(kErrorInvalidIpv6));
        auto address = TAVRO_TRY(parse_ipv6(input.substr(1, input.size() - 2)));
        return serialize_ipv6(address);
    }
    // Hosts of non-special schemes are opaque.
    if (kind == HostKind::Opaque) return parse_opaque_host(input);
    // Percent-decode, read as UTF-8 (an ill-formed byte becomes U+FFFD, which IDNA refuses).
    std::string domain = text::utf8_lossy(text::percent_decode(input));
    // To ASCII.
    std::string ascii_domain = TAVRO_TRY(domain_to_ascii(domain));
    // A domain that ends in a number is an IPv4 address or nothing.
    if (ends_in_a_number(ascii_domain)) {
        // A failed IPv4 form is a failed host, never a domain. "example.123" ends in a number but
        // its first part is not a number, so it is refused; "0x7f.1" becomes 127.0.0.1.
        std::uint32_t address = TAVRO_TRY(parse_ipv4(ascii_domain));
        return serialize_ipv4(address);
    }
    return ascii_domain;
}

// Removes leading and trailing C0 controls and spaces, and every tab and newline.
std::string_view preprocess(std::string_view input, std::string& storage) {
    // Everything at or below 0x20 counts, so spaces and all C0 controls are trimmed from both
    // ends.
    while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20)
        input.remove_prefix(1);
    while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20)
        input.remove_suffix(1);
    // Without a tab or newline, the trimmed view into `input` is returned. Otherwise the result
    // lives in `storage`, which the caller must keep alive while the view is in use.
    if (input.find_first_of("\t\n\r") == std::string_view::npos) return input;
    storage.clear();
    storage.reserve(input.size());
    for (char c : input) {
        if (c != '\t' && c != '\n' && c != '\r') storage += c;
    }
    return storage;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The parser

// A URL under construction. `path` of a hierarchical URL holds its segments each preceded by "/"
// (so the empty list is "" and the list [""] is "/"); an opaque path is kept as it is.
struct UrlRecord {
    std::string scheme;
    std::string username;
    std::string password;
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    std::string path;
    bool opaque_path = false;
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    // Only set_scheme keeps this in step with `scheme`, so the scheme must not be assigned
    // directly.
    bool is_special = false;  // follows `scheme`; asked for at nearly every code point

    bool special() const { return is_special; }
    void set_scheme(std::string value) {
        scheme = std::move(value);
        is_special = is_special_scheme_name(scheme);
    }

    // Each segment has exactly one '/' before it, so the slash count is the segment count: "/a/b"
    // has 2 and "/" has 1.
    std::size_t path_size() const { return std::size_t(std::count(path.begin(), path.end(), '/')); }

    std::string_view first_segment() const {
        if (path.empty()) return {};
        std::string_view rest = std::string_view(path).substr(1);
        // "/a/b" gives "a"; a path of "/" gives an empty segment.
        return rest.substr(0, rest.find('/'));
    }

    void append_segment(std::string_view segment) {
        path += '/';
        path += segment;
    }

    // Drops the last segment, except the drive letter that is all of a file URL's path.
    void shorten_path() {
        if (scheme == "file" && path_size() == 1 &&
            is_normalized_windows_drive_letter(first_segment()))
            return;
        // Cuts from the last '/' on: "/a/b" becomes "/a" and "/a" becomes "". An empty path stays
        // empty.
        if (!path.empty()) path.erase(path.rfind('/'));
    }

    // Rebuilds a record from a parsed Url's accessors, for the states that take components from
    // the base.
    static UrlRecord from(const Url& url) {
        UrlRecord record;
        record.set_scheme(std::string(url.scheme()));
        record.username = url.username();
        record.password = url.password();
        if (url.has_host()) record.host = std::string(url.hostname());
        record.port = url.port();
        record.path = url.pathname();
        record.opaque_path = url.has_opaque_path();
        if (auto query = url.query()) record.query = std::string(*query);
        if (auto fragment = url.fragment()) record.fragment = std::string(*fragment);
        return record;
    }
};

class UrlParser {
public:
    enum class State {
        SchemeStart,
        Scheme,
        NoScheme,
        SpecialRelativeOrAuthority,
        PathOrAuthority,
        Relative,
        RelativeSlash,
        SpecialAuthoritySlashes,
        SpecialAuthorityIgnoreSlashes,
        Authority,
        Host,
        Hostname,
        Port,
        File,
        FileSlash,
        FileHost,
        PathStart,
        Path,
        OpaquePath,
        Query,
        Fragment,
    };

    UrlParser(std::string_view input, const Url* base) : input_(input), base_(base) {}

    // The pointer always moves one past the byte just handled. A state that wants its successor to
    // read the same byte first moves the pointer back one, and a state that skips a byte moves it
    // forward. The end marker is fed after the last byte, and fed again each time a state moves
    // back from it, until no state does.
    Result<Url> run() {
        for (;;) {
            const int c = pointer_ < std::ptrdiff_t(input_.size())
                              ? static_cast<unsigned char>(input_[std::size_t(pointer_)])
                              : kEof;
            // The first error from any state ends the parse.
            TAVRO_TRY(step(c));
            if (pointer_ >= std::ptrdiff_t(input_.size())) break;
            ++pointer_;
        }
        return build(std::move(url_));
    }

private:
    using Step = Status;

    Step step(int c) {
        switch (state_) {
            case State::SchemeStart:
                return scheme_start_state(c);
            case State::Scheme:
                return scheme_state(c);
            case State::NoScheme:
                return no_scheme_state(c);
            case State::SpecialRelativeOrAuthority:
                return special_relative_or_authority_state(c);
            case State::PathOrAuthority:
                return path_or_authority_state(c);
            case State::Relative:
                return relative_state(c);
            case State::RelativeSlash:
                return relative_slash_state(c);
            case State::SpecialAuthoritySlashes:
                return special_authority_slashes_state(c);
            case State::SpecialAuthorityIgnoreSlashes:
                return special_authority_ignore_slashes_state(c);
            case State::Authority:
                return authority_state(c);
            case State::Host:
            case State::Hostname:
                // Host and Hostname are handled alike.
                return host_state(c);
            case State::Port:
                return port_state(c);
            case State::File:
                return file_state(c);
            case State::FileSlash:
                return file_slash_state(c);
            case State::FileHost:
                return file_host_state(c);
            case State::PathStart:
                return path_start_state(c);
            case State::Path:
                return path_state(c);
            case State::OpaquePath:
                return opaque_path_state(c);
            case State::Query:
                return query_state(c);
            case State::Fragment:
                return fragment_state(c);
        }
        // Reached only by a value outside the enumerators.
        return {};
    }

    // The input after the current code point.
    std::string_view remaining() const {
        std::size_t next = std::size_t(pointer_ + 1);
        return next < input_.size() ? input_.substr(next) : std::string_view();
    }
    // The input from the current code point on.
    std::string_view from_pointer() const {
        return std::size_t(pointer_) < input_.size() ? input_.substr(std::size_t(pointer_))
                                                     : std::string_view();
    }
    bool is_special_slash(int c) const { return c == '/' || (url_.special() && c == '\\'); }

    Step scheme_start_state(int c) {
        // A scheme starts with a letter.
        if (is_ascii_alpha(c)) {
            // Scheme letters are lowercased as they are collected, so "HTTP:" and "http:" give the
            // same scheme.
            buffer_ += text::ascii_lower(char(c));
            state_ = State::Scheme;
        } else {
            // Otherwise there is no scheme.
            state_ = State::NoScheme;
            // The same byte is read again in NoScheme.
            --pointer_;
        }
        return {};
    }

    Step scheme_state(int c) {
        // Letters, digits, "+", "-", ".".
        if (is_ascii_alphanumeric(c) || c == '+' || c == '-' || c == '.') {
            buffer_ += text::ascii_lower(char(c));
            return {};
        }
        // The scheme ends at ":".
        if (c == ':') {
            // A moved-from string has no guaranteed content, so the buffer is cleared before it is
            // reused.
            url_.set_scheme(std::move(buffer_));
            buffer_.clear();
            if (url_.scheme == "file") {
                state_ = State::File;
            } else if (url_.special() && base_ != nullptr && base_->scheme() == url_.scheme) {
                state_ = State::SpecialRelativeOrAuthority;
            } else if (url_.special()) {
                state_ = State::SpecialAuthoritySlashes;
            } else if (remaining().starts_with('/')) {
                state_ = State::PathOrAuthority;
                // Together with the loop's own step, this skips the '/' after the ':'.
                // PathOrAuthority then sees the next byte, and a second '/' means an authority
                // follows.
                ++pointer_;
            } else {
                // Any other non-special URL, such as "mailto:x", gets an opaque path.
                url_.opaque_path = true;
                state_ = State::OpaquePath;
            }
            return {};
        }
        // Anything else: what looked like a scheme was not one; start over without it.
        buffer_.clear();
        state_ = State::NoScheme;
        // -1 makes the loop's increment restart at byte 0. Input with no ':' after its leading
        // letters, such as "a/b" or "abc", is read again as a relative reference.
        pointer_ = -1;
        return {};
    }

    Step no_scheme_state(int c) {
        // Without a scheme a base is needed, and one that can take a relative reference.
        if (base_ == nullptr || (base_->has_opaque_path() && c != '#')) {
            // Without a base a relative reference fails. A base with an opaque path accepts only a
            // reference that starts with '#'.
            return fail(std::string(kErrorRelativeWithoutBase));
        }
        if (base_->has_opaque_path()) {
            // Only a fragment can be put on an opaque path.
            url_ = UrlRecord::from(*base_);
            // The base's fragment is replaced by an empty one, which the fragment state then
            // fills.
            url_.fragment = std::string();
            state_ = State::Fragment;
        } else if (base_->scheme() != "file") {
            state_ = State::Relative;
            --pointer_;
        } else {
            state_ = State::File;
            --pointer_;
        }
        return {};
    }

    Step special_relative_or_authority_state(int c) {
        // "//" after the scheme means an authority follows; its second '/' is skipped here.
        if (c == '/' && remaining().starts_with('/')) {
            state_ = State::SpecialAuthorityIgnoreSlashes;
            ++pointer_;
        } else {
            state_ = State::Relative;
            --pointer_;
        }
        return {};
    }

    Step path_or_authority_state(int c) {
        if (c == '/') {
            state_ = State::Authority;
        } else {
            state_ = State::Path;
            --pointer_;
        }
        return {};
    }

    Step relative_state(int c) {
        // The scheme comes from the base.
        url_.set_scheme(std::string(base_->scheme()));
        // "/" (or "\" for special schemes) starts a new path or authority.
        if (is_special_slash(c)) {
            state_ = State::RelativeSlash;
            return {};
        }
        // Otherwise everything up to the path comes from the base.
        UrlRecord base = UrlRecord::from(*base_);
        url_.username = std::move(base.username);
        url_.password = std::move(base.password);
        url_.host = std::move(base.host);
        url_.port = base.port;
        url_.path = std::move(base.path);
        url_.query = std::move(base.query);
        if (c == '?') {
            url_.query = std::string();
            state_ = State::Query;
        } else if (c == '#') {
            url_.fragment = std::string();
            state_ = State::Fragment;
        } else if (c != kEof) {
            url_.query.reset();
            url_.shorten_path();
            state_ = State::Path;
            --pointer_;
        }
        return {};
    }

    Step relative_slash_state(int c) {
        // For special schemes either slash byte continues the authority, so backslashes may stand
        // where "//" would.
        if (url_.special() && (c == '/' || c == '\\')) {
            state_ = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
            state_ = State::Authority;
        } else {
            // A path absolute on the base's authority.
            url_.username = base_->username();
            url_.password = base_->password();
            if (base_->has_host()) url_.host = std::string(base_->hostname());
            url_.port = base_->port();
            state_ = State::Path;
            --pointer_;
        }
        return {};
    }

    Step special_authority_slashes_state(int c) {
        // The authority comes next whether or not "//" follows the scheme, so "http:example.com"
        // without a base still reads "example.com" as its host.
        if (c == '/' && remaining().starts_with('/')) {
            state_ = State::SpecialAuthorityIgnoreSlashes;
            ++pointer_;
        } else {
            state_ = State::SpecialAuthorityIgnoreSlashes;
            --pointer_;
        }
        return {};
    }

    Step special_authority_ignore_slashes_state(int c) {
        // Any number of slashes of either kind is skipped before the authority.
        if (c != '/' && c != '\\') {
            state_ = State::Authority;
            --pointer_;
        }
        return {};
    }

    Step authority_state(int c) {
        // An "@" ends the userinfo; a later "@" makes the earlier one part of it.
        if (c == '@') {
            // The userinfo before an earlier '@' has already been written out. A later '@' shows
            // that the earlier one belonged to the userinfo, so "%40" stands for it in front of
            // the new text. Example "a@b@h": the username becomes "a", then "a%40b", and the host
            // is "h".
            if (at_sign_seen_) buffer_.insert(0, "%40");
            at_sign_seen_ = true;
            for (char ch : buffer_) {
                // Only the first ':' of the whole userinfo splits the username from the password.
                // Later colons are encoded into the password.
                if (ch == ':' && !password_token_seen_) {
                    password_token_seen_ = true;
                    continue;
                }
                std::string& target = password_token_seen_ ? url_.password : url_.username;
                append_encoded_byte(target, static_cast<unsigned char>(ch),
                                    PercentEncodeSet::Userinfo);
            }
            buffer_.clear();
            return {};
        }
        // The end of the authority: go back and read the host.
        if (c == kEof || is_special_slash(c) || c == '?' || c == '#') {
            if (at_sign_seen_ && buffer_.empty()) return fail(std::string(kErrorEmptyHost));
            // The buffer holds the bytes since the last '@' (or since the authority began)
            // unencoded. Moving back by its length plus one lets the loop's increment land on the
            // first byte of the host.
            pointer_ -= std::ptrdiff_t(buffer_.size()) + 1;
            buffer_.clear();
            state_ = State::Host;
            return {};
        }
        buffer_ += char(c);
        return {};
    }

    Step host_state(int c) {
        // A ":" outside brackets ends the host and starts the port.
        if (c == ':' && !inside_brackets_) {
            if (buffer_.empty()) return fail(std::string(kErrorEmptyHost));
            url_.host = TAVRO_TRY(parse_host(buffer_, host_kind()));
            buffer_.clear();
            state_ = State::Port;
            return {};
        }
        // The end of the authority.
        if (c == kEof || is_special_slash(c) || c == '?' || c == '#') {
            // The terminator is read again in PathStart.
            --pointer_;
            if (url_.special() && buffer_.empty()) return fail(std::string(kErrorEmptyHost));
            url_.host = TAVRO_TRY(parse_host(buffer_, host_kind()));
            buffer_.clear();
            state_ = State::PathStart;
            return {};
        }
        // Tracks brackets so that a ':' inside "[::1]" is not taken as the start of the port.
        if (c == '[') inside_brackets_ = true;
        if (c == ']') inside_brackets_ = false;
        buffer_ += char(c);
        return {};
    }

    HostKind host_kind() const { return url_.special() ? HostKind::Special : HostKind::Opaque; }

    Step port_state(int c) {
        // Digits.
        if (is_ascii_digit(c)) {
            buffer_ += char(c);
            return {};
        }
        // The end of the authority.
        if (c == kEof || is_special_slash(c) || c == '?' || c == '#') {
            if (!buffer_.empty()) {
                std::uint32_t port = 0;
                for (char digit : buffer_) {
                    port = port * 10 + std::uint32_t(digit - '0');
                    // Checked after each digit, so the value never grows far past 65535 and cannot
                    // overflow. "65536" fails, while leading zeros are allowed: "0080" is 80.
                    if (port > 65535) return fail(std::string(kErrorInvalidPort));
                }
                if (Url::default_port(url_.scheme) == port) {
                    url_.port.reset();
                } else {
                    url_.port = std::uint16_t(port);
                }
                buffer_.clear();
            }
            state_ = State::PathStart;
            --pointer_;
            return {};
        }
        // Any other byte in the port fails the parse.
        return fail(std::string(kErrorInvalidPort));
    }

    bool base_is_file() const { return base_ != nullptr && base_->scheme() == "file"; }

    Step file_state(int c) {
        url_.set_scheme("file");
        // A file URL always has a host; it stays empty unless an authority gives one.
        url_.host = std::string();
        if (c == '/' || c == '\\') {
            state_ = State::FileSlash;
            return {};
        }
        // Relative to a file base.
        if (base_is_file()) {
            UrlRecord base = UrlRecord::from(*base_);
            url_.host = std::move(base.host);
            url_.path = std::move(base.path);
            url_.query = std::move(base.query);
            if (c == '?') {
                url_.query = std::string();
                state_ = State::Query;
            } else if (c == '#') {
                url_.fragment = std::string();
                state_ = State::Fragment;
            } else if (c != kEof) {
                url_.query.reset();
                if (!starts_with_windows_drive_letter(from_pointer())) {
                    url_.shorten_path();
                } else {
                    url_.path.clear();
                }
                state_ = State::Path;
                --pointer_;
            }
            return {};
        }
        state_ = State::Path;
        --pointer_;
        return {};
    }

    Step file_slash_state(int c) {
        if (c == '/' || c == '\\') {
            state_ = State::FileHost;
            return {};
        }
        // A path absolute on the base's host, keeping the base's drive letter.
        if (base_is_file()) {
            url_.host = std::string(base_->hostname());
            if (!starts_with_windows_drive_letter(from_pointer())) {
                UrlRecord base = UrlRecord::from(*base_);
                if (is_normalized_windows_drive_letter(base.first_segment()) &&
                    base.path_size() >= 1)
                    url_.append_segment(base.first_segment());
            }
        }
        state_ = State::Path;
        --pointer_;
        return {};
    }

    Step file_host_state(int c) {
        // Collect the host.
        if (!(c == kEof || c == '/' || c == '\\' || c == '?' || c == '#')) {
            buffer_ += char(c);
            return {};
        }
        --pointer_;
        // The buffer still holds "C:", and the terminator, read again in Path, ends the first
        // segment with it.
        if (is_windows_drive_letter(buffer_)) {
            // "file://C:/" is a drive letter, not a host; the path state takes the buffer.
            state_ = State::Path;
        } else if (buffer_.empty()) {
            url_.host = std::string();
            state_ = State::PathStart;
        } else {
            // A file host is parsed like a special one, and "localhost" becomes the empty host.
            std::string host = TAVRO_TRY(parse_host(buffer_, HostKind::Special));
            if (host == "localhost") host.clear();
            url_.host = std::move(host);
            buffer_.clear();
            state_ = State::PathStart;
        }
        return {};
    }

    Step path_start_state(int c) {
        if (url_.special()) {
            state_ = State::Path;
            if (c != '/' && c != '\\') --pointer_;
        } else if (c == '?') {
            url_.query = std::string();
            state_ = State::Query;
        } else if (c == '#') {
            url_.fragment = std::string();
            state_ = State::Fragment;
        } else if (c != kEof) {
            state_ = State::Path;
            if (c != '/') --pointer_;
        }
        return {};
    }

    Step path_state(int c) {
        // Within a segment every code point is percent-encoded as a path needs.
        if (!(c == kEof || is_special_slash(c) || c == '?' || c == '#')) {
            // Every byte of a multi-byte UTF-8 sequence is above 0x7E, so each one is encoded
            // separately: "é" becomes "%C3%A9".
            append_encoded_byte(buffer_, static_cast<unsigned char>(c), PercentEncodeSet::Path);
            return {};
        }
        // The end of a segment.
        const bool slash = is_special_slash(c);
        // ".." removes the last segment. When no slash follows, an empty segment is kept, so
        // "/a/b/.." becomes "/a/". At the start of a path it removes nothing.
        if (is_double_dot_segment(buffer_)) {
            url_.shorten_path();
            if (!slash) url_.append_segment("");
        } else if (is_single_dot_segment(buffer_)) {
            // "." adds nothing except the empty segment at the end: "/a/." becomes "/a/".
            if (!slash) url_.append_segment("");
        } else {
            // The first segment of a file path is normalised from "C|" to "C:".
            if (url_.scheme == "file" && url_.path.empty() && is_windows_drive_letter(buffer_)) {
                buffer_[1] = ':';
            }
            url_.append_segment(buffer_);
        }
        buffer_.clear();
        if (c == '?') {
            url_.query = std::string();
            state_ = State::Query;
        } else if (c == '#') {
            url_.fragment = std::string();
            state_ = State::Fragment;
        }
        return {};
    }

    Step opaque_path_state(int c) {
        if (c == '?') {
            url_.query = std::string();
            state_ = State::Query;
        } else if (c == '#') {
            url_.fragment = std::string();
            state_ = State::Fragment;
        } else if (c != kEof) {
            // Opaque path bytes are encoded one at a time straight into the path and are never
            // split into segments.
            append_encoded_byte(url_.path, static_cast<unsigned char>(c),
                                PercentEncodeSet::C0Control);
        }
        return {};
    }

    Step query_state(int c) {
        // At "#" or the end, encode what was collected.
        if (c == '#' || c == kEof) {
            auto set = url_.special() ? PercentEncodeSet::SpecialQuery : PercentEncodeSet::Query;
            append_percent_encoded(*url_.query, buffer_, set);
            buffer_.clear();
            if (c == '#') {
                url_.fragment = std::string();
                state_ = State::Fragment;
            }
            return {};
        }
        buffer_ += char(c);
        return {};
    }

    Step fragment_state(int c) {
        if (c != kEof) {
            // Fragment bytes are encoded one at a time as they arrive; the end marker adds
            // nothing.
            append_encoded_byte(*url_.fragment, static_cast<unsigned char>(c),
                                PercentEncodeSet::Fragment);
        }
        return {};
    }

    static Url build(UrlRecord record);

    std::string_view input_;
    const Url* base_;
    UrlRecord url_;
    State state_ = State::SchemeStart;
    std::string buffer_;
    std::ptrdiff_t pointer_ = 0;
    bool at_sign_seen_ = false;
    bool inside_brackets_ = false;
    bool password_token_seen_ = false;
};

// Serialises a record into href and remembers where each component sits.
Url UrlParser::build(UrlRecord record) {
    Url url;
    // href is written in place, and each begin and end offset is taken from its size just before
    // and just after the component.
    std::string& out = url.href_;
    out.reserve(record.scheme.size() + record.username.size() + record.password.size() +
                record.path.size() + 16 + (record.host ? record.host->size() : 0) +
                (record.query ? record.query->size() : 0) +
                (record.fragment ? record.fragment->size() : 0));
    if (record.special()) url.flags_ |= Url::kSpecial;
    if (record.opaque_path) url.flags_ |= Url::kOpaquePath;
    out = record.scheme;
    url.scheme_end_ = out.size();
    out += ':';
    // Without userinfo, both ranges are empty positions just after "scheme:", so their accessors
    // return empty views.
    url.username_begin_ = url.username_end_ = out.size();
    url.password_begin_ = url.password_end_ = out.size();
    if (record.host) {
        url.flags_ |= Url::kHasHost;
        out += "//";
        // Userinfo is written only when there is some. An empty password writes no ':', so "u:@h"
        // serialises as "u@h".
        if (!record.username.empty() || !record.password.empty()) {
            url.username_begin_ = out.size();
            out += record.username;
            url.username_end_ = out.size();
            if (!record.password.empty()) {
                out += ':';
                url.password_begin_ = out.size();
                out += record.password;
                url.password_end_ = out.size();
            } else {
                url.password_begin_ = url.password_end_ = out.size();
            }
            out += '@';
        } else {
            url.username_begin_ = url.username_end_ = out.size();
            url.password_begin_ = url.password_end_ = out.size();
        }
        url.host_begin_ = out.size();
        out += *record.host;
        url.host_end_ = out.size();
        if (record.port) {
            out += ':';
            out += std::to_string(*record.port);
            url.port_ = record.port;
        }
        // The port's end is recorded even without a port, giving an empty span right after the
        // host.
        url.port_end_ = out.size();
    } else {
        url.host_begin_ = url.host_end_ = url.port_end_ = out.size();
        // A path that starts with "//" would read as an authority.
        if (!record.opaque_path && record.path.starts_with("//")) out += "/.";
    }
    url.path_begin_ = out.size();
    out += record.path;
    url.path_end_ = out.size();
    if (record.query) {
        // The query and fragment offsets point at their '?' and '#'. They are set only for
        // components that are present, and the accessors compare them with kNone.
        url.query_begin_ = out.size();
        out += '?';
        out += *record.query;
    }
    if (record.fragment) {
        url.fragment_begin_ = out.size();
        out += '#';
        out += *record.fragment;
    }
    return url;
}

// ---------------------------------------------------------------------------------------------
// Url

Result<Url> Url::parse(std::string_view input, const Url* base) {
    std::string decoded;
    // Ill-formed UTF-8 is replaced before parsing. `decoded` and `storage` hold the text the views
    // point into and live until the parser has built the Url, which holds its own text in href.
    if (!text::is_valid_utf8(input)) {
        decoded = text::utf8_lossy(input);
        input = decoded;
    }
    std::string storage;
    input = preprocess(input, storage);
    return UrlParser(input, base).run();
}

std::optional<std::uint16_t> Url::default_port(std::string_view scheme) {
    // "file" and every non-special scheme have no default port.
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

bool Url::is_special_scheme(std::string_view scheme) {
    return is_special_scheme_name(scheme);
}

std::optional<std::uint16_t> Url::port_or_default() const {
    return port_ ? port_ : default_port(scheme());
}

std::optional<std::string_view> Url::query() const {
    if (query_begin_ == kNone) return std::nullopt;
    // The query runs from after the '?' to the '#' or the end. A bare "?" gives an empty but
    // present query.
    std::size_t end = fragment_begin_ == kNone ? href_.size() : fragment_begin_;
    return view(query_begin_ + 1, end);
}

std::optional<std::string_view> Url::fragment() const {
    if (fragment_begin_ == kNone) return std::nullopt;
    return view(fragment_begin_ + 1, href_.size());
}

std::string_view Url::search() const {
    if (query_begin_ == kNone) return {};
    std::size_t end = fragment_begin_ == kNone ? href_.size() : fragment_begin_;
    // Unlike query(), this includes the '?' and gives empty text when the query is empty.
    return end - query_begin_ > 1 ? view(query_begin_, end) : std::string_view();
}

std::string_view Url::hash() const {
    // Likewise the '#' is kept, and a bare "#" gives empty text.
    if (fragment_begin_ == kNone || href_.size() - fragment_begin_ <= 1) return {};
    return view(fragment_begin_, href_.size());
}

std::string Url::origin() const {
    const std::string_view s = scheme();
    if (s == "blob") {
        // The origin of the URL that the blob URL wraps, when that is a web URL.
        auto inner = Url::parse(pathname());
        if (inner && (inner->scheme() == "http" || inner->scheme() == "https")) {
            return inner->origin();
        }
        return "null";
    }
    if (s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp") {
        return *tuple_origin();
    }
    return "null";
}

std::optional<std::string> Url::tuple_origin() const {
    // Without a host there is no origin tuple.
    if (hostname().empty()) return std::nullopt;
    std::string out;
    // Reserves room for the scheme, "://" and the text from the start of the host to the end of
    // the port.
    out.reserve(scheme_end_ + 3 + (port_end_ - host_begin_));
    out += scheme();
    out += "://";
    out += host();
    return out;
}

std::string_view before_query_or_fragment(std::string_view text) {
    // Everything before the first '?' or '#', or the whole text when neither occurs: "a?b#c" gives
    // "a".
    return text.substr(0, text.find_first_of("?#"));
}

std::string percent_encode(std::string_view input, PercentEncodeSet set) {
    std::string out;
    append_percent_encoded(out, input, set);
    return out;
}

void append_percent_encoded(std::string& out, std::string_view input, PercentEncodeSet set) {
    // Reserves the input's size as a lower bound; each encoded byte grows to three.
    out.reserve(out.size() + input.size());
    for (char c : input) append_encoded_byte(out, static_cast<unsigned char>(c), set);
}

}  // namespace tavro
