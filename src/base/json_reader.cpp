/*
 * Reads JSON, either from text or from an already-parsed nlohmann::json, into typed destinations
 * described by TypeInfo, and builds the messages of read failures. TextReader makes one pass over
 * the bytes with a nesting limit and line/column positions; ValueReader moves a cursor over a
 * parsed tree. Both offer the same calls, so the read_into templates drive them alike: open a
 * container, loop on next_element or next_key (with colon before a map value), then close. Faults
 * start unplaced and get their position once through fix. Numbers are first read as a Number and
 * then range-checked for the target type.
 */
#include "base/json_reader.h"

#include <array>
#include <charconv>
#include <cmath>
#include <system_error>
#include <utility>

#include "base/text.h"

namespace tavro::json {

namespace {

// Syntax messages.
constexpr std::string_view kEofWhileParsingList = "EOF while parsing a list";
constexpr std::string_view kEofWhileParsingObject = "EOF while parsing an object";
constexpr std::string_view kEofWhileParsingString = "EOF while parsing a string";
constexpr std::string_view kEofWhileParsingValue = "EOF while parsing a value";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedSomeIdent = "expected ident";
constexpr std::string_view kExpectedSomeValue = "expected value";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidUnicodeCodePoint = "invalid unicode code point";
constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kKeyMustBeAString = "key must be a string";
constexpr std::string_view kLoneLeadingSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
constexpr std::string_view kRecursionLimitExceeded = "recursion limit exceeded";

// Used only as the expected text when ValueReader closes an array that still has elements nobody
// read.
constexpr std::string_view kFewerElementsInArray = "fewer elements in array";

// peek returns bytes as 0 to 255, so -1 cannot clash with any byte.
constexpr int kEof = -1;

// A read failure. A message gets its position once, at the point where the reader stopped: syntax
// errors where they are met, type errors right after the offending value, record errors (missing,
// duplicate, length) after the record's closing bracket.
struct Fault {
    std::string message;
    // Set once the message carries its position; fix then leaves it alone, so the first placement
    // sticks.
    bool placed = false;
};

template <class T>
using Res = std::expected<T, Fault>;

// For faults whose position depends on where the reader stands when they are handed up, not where
// they arose.
std::unexpected<Fault> unplaced(std::string message) {
    return std::unexpected(Fault{std::move(message), false});
}

using detail::Kind;
using detail::RecordLayout;
using detail::TypeInfo;

// Recorded by open, so close knows which bracket to expect and read_record can choose the array or
// object form.
enum class Shape { Sequence, Map };

// A JSON number as read: an unsigned or negative integer, or a float.
struct Number {
    // The type selects which of u, i and f holds the value; the other two stay zero. Negative
    // holds only values below zero, since "-0" is read as a Float.
    enum class Type { Unsigned, Negative, Float } type;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
};

// Keeps each kind as the matching json number type, so an integer read from text stays an integer
// in an Any value.
nlohmann::json number_value(const Number& n) {
    switch (n.type) {
        case Number::Type::Unsigned:
            return nlohmann::json(n.u);
        case Number::Type::Negative:
            return nlohmann::json(n.i);
        case Number::Type::Float:
            return nlohmann::json(n.f);
    }
    return nullptr;
}

// Range checks of the integer and float types, shared by both readers. The fault is unplaced.
Res<std::uint64_t> to_unsigned(const Number& n, const TypeInfo& type) {
    // With max_unsigned 255, 300 is an invalid value "integer `300`"; any negative is an invalid
    // value; a float, even 1.0, is an invalid type.
    switch (n.type) {
        case Number::Type::Unsigned:
            if (n.u <= type.max_unsigned) return n.u;
            return unplaced(invalid_value(nlohmann::json(n.u), type.expecting));
        case Number::Type::Negative:
            return unplaced(invalid_value(nlohmann::json(n.i), type.expecting));
        case Number::Type::Float:
            break;
    }
    return unplaced(invalid_type(nlohmann::json(n.f), type.expecting));
}

Res<std::int64_t> to_signed(const Number& n, const TypeInfo& type) {
    switch (n.type) {
        case Number::Type::Unsigned:
            // An Unsigned fits when it is not above max_signed; 200 for a target whose max_signed
            // is 127 gives an invalid value.
            if (n.u <= static_cast<std::uint64_t>(type.max_signed)) {
                return static_cast<std::int64_t>(n.u);
            }
            return unplaced(invalid_value(nlohmann::json(n.u), type.expecting));
        case Number::Type::Negative:
            // Negatives are checked only against the lower bound, since they are already below
            // zero.
            if (n.i >= type.min_signed) return n.i;
            return unplaced(invalid_value(nlohmann::json(n.i), type.expecting));
        case Number::Type::Float:
            break;
    }
    return unplaced(invalid_type(nlohmann::json(n.f), type.expecting));
}

// No range check: every kind converts, so a Float target accepts integers too.
double to_double(const Number& n) {
    switch (n.type) {
        case Number::Type::Unsigned:
            return static_cast<double>(n.u);
        case Number::Type::Negative:
            return static_cast<double>(n.i);
        case Number::Type::Float:
            return n.f;
    }
    return 0;
}

// Whether a number text that the double range cannot hold is tiny (it then reads as zero) rather
// than huge: compares its decimal magnitude with 10^0.
bool underflows(std::string_view number) {
    // e is the index of the exponent marker, or the text's length when there is none.
    const std::size_t e = std::min(number.find_first_of("eE"), number.size());
    std::string_view mantissa = number.substr(0, e);
    if (!mantissa.empty() && mantissa.front() == '-') mantissa.remove_prefix(1);
    long exponent = 0;
    if (e < number.size()) {
        std::string_view exp_text = number.substr(e + 1);
        // from_chars for integers does not accept a leading '+', so it is dropped first.
        if (exp_text.front() == '+') exp_text.remove_prefix(1);
        const auto parsed =
            std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
        // An exponent beyond the long range decides alone: tiny when it is negative, huge
        // otherwise.
        if (parsed.ec == std::errc::result_out_of_range) return exp_text.front() == '-';
    }
    // Digits before the point (after leading zeros), else minus the zeros after it.
    const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
    const std::size_t first = mantissa.find_first_not_of("0.");
    // A mantissa made only of zeros and points counts as tiny.
    if (first == std::string_view::npos) return true;
    // "123e400": point 3, first 0, magnitude 3, and 400 <= -3 is false, so huge. "0.00012e-400":
    // point 1, first 4, magnitude -2, and -400 <= 2, so tiny.
    const long magnitude =
        first < point ? static_cast<long>(point - first) : -static_cast<long>(first - point - 1);
    // The exponent may be anywhere in the long range; the magnitude is bounded by the text's length,
    // so its negation cannot overflow where the sum could.
    return exponent <= -magnitude;
}

// Bytes a string body can hold without a closer look: not '"', not '\\', not a control character.
constexpr std::array<bool, 256> kPlainStringByte = [] {
    // Bytes below 0x20 stay false. Bytes 0x80 to 0xFF are true, so UTF-8 sequences pass the fast
    // loop and are validated once at the closing quote.
    std::array<bool, 256> table{};
    for (int c = 0x20; c < 256; ++c) table[c] = c != '"' && c != '\\';
    return table;
}();

// Reads JSON text in one pass, without building a tree, in the order the typed reader asks for
// values. Positions are computed only when a message needs one.
class TextReader {
public:
    struct Container {
        Shape shape;
        // True until the first element or key; before it no comma may appear, after it one is
        // required.
        bool first = true;
    };

    // text_ is a view, so the text must outlive the reader and every string view it returns.
    TextReader(std::string_view text, DuplicateKeys duplicates)
        : text_(text), duplicates_(duplicates) {}

    Fault fix(Fault fault) const {
        // An unplaced fault is placed at pos_, just after the bytes consumed so far; for a type or
        // range fault that is right after the value.
        if (!fault.placed) return at(pos_, std::move(fault.message));
        return fault;
    }

    Res<void> read_string(std::string& out, std::string_view expecting) {
        // Anything but a string is read whole and reported as an invalid type naming what was
        // found.
        if (peek_ws() != '"') return invalid_type_here(expecting);
        ++pos_;
        std::string_view value = TAVRO_TRY(parse_str());
        // Copied at once, because the view may point into scratch_, which the next string read
        // overwrites.
        out.assign(value);
        return {};
    }

    Res<void> read_bool(bool& out, std::string_view expecting) {
        switch (peek_ws()) {
            case 't':
                ++pos_;
                // The first letter was matched by the switch, so only the rest is checked; "tru"
                // at the end gives "EOF while parsing a value".
                TAVRO_TRY(parse_ident("rue"));
                out = true;
                return {};
            case 'f':
                ++pos_;
                TAVRO_TRY(parse_ident("alse"));
                out = false;
                return {};
            default:
                return invalid_type_here(expecting);
        }
    }

    Res<Number> read_number(std::string_view expecting) {
        const int c = peek_ws();
        // Only '-' or a digit starts a number; the string "5" gives "invalid type: string \"5\"".
        if (c == '-' || (c >= '0' && c <= '9')) return parse_number();
        return invalid_type_here(expecting);
    }

    Res<bool> take_null() {
        // Nothing is consumed when the value is not null, so the caller reads it next; "nul"
        // followed by another letter is a syntax error.
        if (peek_ws() != 'n') return false;
        ++pos_;
        TAVRO_TRY(parse_ident("ull"));
        return true;
    }

    // As read_any, refusing a key repeated inside any object of the value.
    Res<void> read_any_with_unique_keys(nlohmann::json& out) {
        // The caller's setting is saved and restored after the read, whether the read failed or
        // not.
        const DuplicateKeys outer = std::exchange(duplicates_, DuplicateKeys::Refuse);
        Res<void> read = read_any(out);
        duplicates_ = outer;
        return read;
    }

    Res<void> read_any(nlohmann::json& out) {
        switch (peek_ws()) {
            case kEof:
                return peek_error(kEofWhileParsingValue);
            case 'n':
                ++pos_;
                TAVRO_TRY(parse_ident("ull"));
                out = nullptr;
                return {};
            case 't':
            case 'f': {
                bool b = false;
                // The empty expected text is never shown: the byte is 't' or 'f', so the
                // invalid-type branch cannot be taken.
                TAVRO_TRY(read_bool(b, ""));
                out = b;
                return {};
            }
            case '"': {
                ++pos_;
                std::string_view value = TAVRO_TRY(parse_str());
                out = std::string(value);
                return {};
            }
            case '[':
                return read_any_array(out);
            case '{':
                return read_any_object(out);
            default: {
                const int c = peek();
                // Any byte that cannot start a value, such as 'x', is placed at that byte as
                // "expected value".
                if (c != '-' && (c < '0' || c > '9')) return peek_error(kExpectedSomeValue);
                Number n = TAVRO_TRY(parse_number());
                out = number_value(n);
                return {};
            }
        }
    }

    // Skips one value of any kind; it must still be well-formed JSON within the nesting limit.
    Res<void> skip() {
        // Used for unknown object keys: builds nothing, but still counts nesting through open_at
        // and close.
        switch (peek_ws()) {
            case kEof:
                return peek_error(kEofWhileParsingValue);
            case 'n':
                ++pos_;
                return parse_ident("ull");
            case 't':
                ++pos_;
                return parse_ident("rue");
            case 'f':
                ++pos_;
                return parse_ident("alse");
            case '"': {
                ++pos_;
                TAVRO_TRY(parse_str());
                return {};
            }
            case '[': {
                Container c = TAVRO_TRY(open_at(Shape::Sequence));
                Res<void> inner = [&]() -> Res<void> {
                    while (true) {
                        bool more = TAVRO_TRY(next_element(c));
                        if (!more) return {};
                        TAVRO_TRY(skip());
                    }
                }();
                // Closed even after a failure inside, so the depth count stays balanced.
                return close(c, std::move(inner));
            }
            case '{': {
                Container c = TAVRO_TRY(open_at(Shape::Map));
                Res<void> inner = [&]() -> Res<void> {
                    while (true) {
                        std::optional<std::string_view> key = TAVRO_TRY(next_key(c));
                        if (!key) return {};
                        TAVRO_TRY(colon());
                        TAVRO_TRY(skip());
                    }
                }();
                return close(c, std::move(inner));
            }
            default: {
                const int c = peek();
                if (c != '-' && (c < '0' || c > '9')) return peek_error(kExpectedSomeValue);
                TAVRO_TRY(parse_number());
                return {};
            }
        }
    }

    // Opens an array or an object, as allowed; anything else is an invalid type.
    Res<Container> open(std::string_view expecting, bool sequence_ok, bool map_ok) {
        // A record allows both brackets, a list only '[' and a map only '{'; '{' where only a list
        // is allowed gives "invalid type: map".
        const int c = peek_ws();
        if (c == '[' && sequence_ok) return open_at(Shape::Sequence);
        if (c == '{' && map_ok) return open_at(Shape::Map);
        return invalid_type_here(expecting);
    }

    // True when another element follows; the separator before it is consumed.
    Res<bool> next_element(Container& c) {
        int next = peek_ws();
        if (next == ']') return false;
        if (next == ',' && !c.first) {
            ++pos_;
            next = peek_ws();
        } else if (c.first) {
            c.first = false;
        } else {
            return next == kEof ? peek_error(kEofWhileParsingList)
                                : peek_error(kExpectedListCommaOrEnd);
        }
        if (next == ']') return peek_error(kTrailingComma);
        if (next == kEof) return peek_error(kEofWhileParsingValue);
        return true;
    }

    // The next key of an object, or nullopt at its end. The view lives until the next read.
    Res<std::optional<std::string_view>> next_key(Container& c) {
        // {"a":1,} gives "trailing comma"; {1:2} gives "key must be a string"; a missing comma
        // gives "expected `,` or `}`".
        int next = peek_ws();
        if (next == '}') return std::nullopt;
        if (next == ',' && !c.first) {
            ++pos_;
            next = peek_ws();
        } else if (c.first) {
            c.first = false;
        } else {
            return next == kEof ? peek_error(kEofWhileParsingObject)
                                : peek_error(kExpectedObjectCommaOrEnd);
        }
        switch (next) {
            case '"': {
                ++pos_;
                std::string_view key = TAVRO_TRY(parse_str());
                return key;
            }
            case '}':
                return peek_error(kTrailingComma);
            case kEof:
                return peek_error(kEofWhileParsingValue);
            default:
                return peek_error(kKeyMustBeAString);
        }
    }

    Res<void> colon() {
        switch (peek_ws()) {
            case ':':
                ++pos_;
                return {};
            case kEof:
                return peek_error(kEofWhileParsingObject);
            default:
                return peek_error(kExpectedColon);
        }
    }

    // Ends a container. The closing bracket is consumed even after a failure inside, so that a
    // record's own fault is placed after it.
    Res<void> close(const Container& c, Res<void> inner) {
        // Pairs with the increment in open_at; every opened container must pass through here, even
        // after a failure, or later nesting checks drift.
        --depth_;
        Res<void> end = c.shape == Shape::Sequence ? end_sequence() : end_map();
        // A fault from inside wins, and the closing bracket's own result is dropped; otherwise the
        // bracket's result decides.
        if (!inner) return std::unexpected(fix(std::move(inner).error()));
        return end;
    }

    Res<void> finish() {
        if (peek_ws() != kEof) return peek_error(kTrailingCharacters);
        return {};
    }

    DuplicateKeys duplicates() const { return duplicates_; }

private:
    int peek() const {
        // Cast through unsigned char so bytes of 0x80 and above read as 128 to 255, never as kEof.
        return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : kEof;
    }

    // Consumes the four JSON whitespace bytes, then returns the next byte without consuming it.
    int peek_ws() {
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            if (c != ' ' && c != '\n' && c != '\t' && c != '\r') {
                return static_cast<unsigned char>(c);
            }
            ++pos_;
        }
        return kEof;
    }

    // Line and column of `index`: the column counts the bytes consumed on that line.
    Fault at(std::size_t index, std::string message) const {
        std::size_t line = 1;
        std::size_t column = 0;
        for (std::size_t i = 0; i < index; ++i) {
            if (text_[i] == '\n') {
                ++line;
                column = 0;
            } else {
                ++column;
            }
        }
        message += " at line " + std::to_string(line) + " column " + std::to_string(column);
        return Fault{std::move(message), true};
    }

    // A fault at the byte just consumed / at the byte about to be consumed.
    std::unexpected<Fault> error(std::string_view message) const {
        return std::unexpected(at(pos_, std::string(message)));
    }
    std::unexpected<Fault> peek_error(std::string_view message) const {
        // The min keeps the index within the text, so at never reads past its end.
        return std::unexpected(at(std::min(pos_ + 1, text_.size()), std::string(message)));
    }

    Res<Container> open_at(Shape shape) {
        // With kMaxDepth containers already open, a further one is refused and its bracket is left
        // unconsumed.
        if (depth_ == kMaxDepth) return peek_error(kRecursionLimitExceeded);
        ++depth_;
        ++pos_;
        return Container{shape};
    }

    // Reached after a sequence loop stops. When a record's array form has taken all its fields, an
    // extra element shows up here: [1,2,3] for two fields gives "trailing characters", [1,2,]
    // gives "trailing comma".
    Res<void> end_sequence() {
        switch (peek_ws()) {
            case ']':
                ++pos_;
                return {};
            case ',':
                ++pos_;
                return peek_ws() == ']' ? peek_error(kTrailingComma)
                                        : peek_error(kTrailingCharacters);
            case kEof:
                return peek_error(kEofWhileParsingList);
            default:
                return peek_error(kTrailingCharacters);
        }
    }

    Res<void> end_map() {
        switch (peek_ws()) {
            case '}':
                ++pos_;
                return {};
            case ',':
                // A comma here is reported as a trailing comma without being consumed.
                return peek_error(kTrailingComma);
            case kEof:
                return peek_error(kEofWhileParsingObject);
            default:
                return peek_error(kTrailingCharacters);
        }
    }

    // The value at the current byte does not fit: it is read whole (a syntax error in it wins),
    // then described.
    std::unexpected<Fault> invalid_type_here(std::string_view expecting) {
        // Scalars are read in full, so the message shows the value and the fault falls just after
        // it. Arrays and objects are not read: found stays empty and is described as "sequence" or
        // "map", placed before the bracket.
        nlohmann::json found;
        switch (peek_ws()) {
            case kEof:
                return peek_error(kEofWhileParsingValue);
            case '[':
                found = nlohmann::json::array();
                break;
            case '{':
                found = nlohmann::json::object();
                break;
            default: {
                const int c = peek();
                const bool value_start = c == 'n' || c == 't' || c == 'f' || c == '"' || c == '-' ||
                                         (c >= '0' && c <= '9');
                if (!value_start) return peek_error(kExpectedSomeValue);
                // A syntax error met while reading the value keeps its own position.
                if (auto read = read_any(found); !read) return std::unexpected(read.error());
            }
        }
        return std::unexpected(at(pos_, invalid_type(found, expecting)));
    }

    // Each byte is consumed before it is compared, so a mismatch is placed just after the wrong
    // byte.
    Res<void> parse_ident(std::string_view rest) {
        for (const char expected : rest) {
            if (pos_ == text_.size()) return error(kEofWhileParsingValue);
            if (text_[pos_++] != expected) return error(kExpectedSomeIdent);
        }
        return {};
    }

    Res<Number> parse_number();
    Res<std::string_view> parse_str();
    Res<void> parse_escape();
    Res<std::uint16_t> hex_escape();
    Res<void> read_any_array(nlohmann::json& out);
    Res<void> read_any_object(nlohmann::json& out);

    std::string_view text_;
    // Index of the next unread byte.
    std::size_t pos_ = 0;
    // Containers currently open; bounded by kMaxDepth.
    std::size_t depth_ = 0;
    DuplicateKeys duplicates_;
    // Holds unescaped string bodies; reused by every string read that contains an escape.
    std::string scratch_;
};

// A number, by the grammar number = [ "-" ] int [ frac ] [ exp ]. Integers that fit stay integers;
// "-0", fractions, exponents and integers beyond 64 bits become floats.
Res<Number> TextReader::parse_number() {
    enum class State {
        Sign,
        IntegerStart,
        Integer,
        AfterInteger,
        FractionStart,
        Fraction,
        ExponentSign,
        ExponentStart,
        Exponent,
        Done
    };
    // Kept so the float path can hand the exact number text to from_chars.
    const std::size_t start = pos_;
    bool negative = false;
    bool is_float = false;
    std::uint64_t magnitude = 0;
    State state = State::Sign;
    while (state != State::Done) {
        const int c = peek();
        const bool digit = c >= '0' && c <= '9';
        switch (state) {
            case State::Sign:
                if (c == '-') {
                    negative = true;
                    ++pos_;
                }
                state = State::IntegerStart;
                break;
            case State::IntegerStart:
                if (c == kEof) return error(kEofWhileParsingValue);
                ++pos_;
                // A leading zero may not be followed by another digit: "01" gives "invalid
                // number"; "-" at the end gives "EOF while parsing a value".
                if (c == '0') {
                    if (const int n = peek(); n >= '0' && n <= '9')
                        return peek_error(kInvalidNumber);
                    state = State::AfterInteger;
                } else if (digit) {
                    magnitude = static_cast<std::uint64_t>(c - '0');
                    state = State::Integer;
                } else {
                    return error(kInvalidNumber);
                }
                break;
            case State::Integer:
                if (!digit) {
                    state = State::AfterInteger;
                    break;
                }
                // The check keeps magnitude * 10 + digit within UINT64_MAX: 18446744073709551615
                // still fits, while 18446744073709551616 marks a float. From then on magnitude
                // stops growing, but the float path does not use it.
                if (magnitude > (UINT64_MAX - static_cast<std::uint64_t>(c - '0')) / 10) {
                    is_float = true;
                } else {
                    magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0');
                }
                ++pos_;
                break;
            case State::AfterInteger:
                if (c == '.') {
                    is_float = true;
                    ++pos_;
                    state = State::FractionStart;
                } else if (c == 'e' || c == 'E') {
                    is_float = true;
                    ++pos_;
                    state = State::ExponentSign;
                } else {
                    state = State::Done;
                }
                break;
            case State::FractionStart:
                // FractionStart only checks; Fraction consumes the digit. "1." at the end gives
                // EOF, "1.e5" gives "invalid number".
                if (c == kEof) return peek_error(kEofWhileParsingValue);
                if (!digit) return peek_error(kInvalidNumber);
                state = State::Fraction;
                break;
            case State::Fraction:
                if (digit) {
                    ++pos_;
                } else if (c == 'e' || c == 'E') {
                    ++pos_;
                    state = State::ExponentSign;
                } else {
                    state = State::Done;
                }
                break;
            case State::ExponentSign:
                if (c == '+' || c == '-') ++pos_;
                state = State::ExponentStart;
                break;
            case State::ExponentStart:
                // "1e" gives EOF; in "1e+x" the 'x' is consumed and then refused.
                if (c == kEof) return error(kEofWhileParsingValue);
                ++pos_;
                if (!digit) return error(kInvalidNumber);
                state = State::Exponent;
                break;
            case State::Exponent:
                if (digit) {
                    ++pos_;
                } else {
                    state = State::Done;
                }
                break;
            case State::Done:
                break;
        }
    }

    Number number{};
    if (!is_float && !negative) {
        number.type = Number::Type::Unsigned;
        number.u = magnitude;
        return number;
    }
    // magnitude 0 here means "-0", which goes to Float. -9223372036854775808 has magnitude 2^63
    // and still fits; one more goes to Float.
    if (!is_float && magnitude != 0 && magnitude <= (std::uint64_t{1} << 63)) {
        number.type = Number::Type::Negative;
        // Negated in unsigned arithmetic, then converted: 2^63 wraps to INT64_MIN, smaller
        // magnitudes to their plain negation.
        number.i = static_cast<std::int64_t>(0 - magnitude);
        return number;
    }
    number.type = Number::Type::Float;
    const std::string_view digits = text_.substr(start, pos_ - start);
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number.f);
    // When from_chars reports out of range: "1e-400" becomes 0.0 and "-1e-400" becomes -0.0, while
    // "1e400" is "number out of range".
    if (ec == std::errc::result_out_of_range) {
        // Too small underflows to zero; too large has no double.
        if (!underflows(digits)) return error(kNumberOutOfRange);
        number.f = negative ? -0.0 : 0.0;
    } else if (ec != std::errc() || end != digits.data() + digits.size()) {
        return error(kInvalidNumber);
    }
    return number;
}

// A string body after its opening quote. No escapes: a view into the text; else into scratch_.
Res<std::string_view> TextReader::parse_str() {
    // start marks the beginning of the plain run not yet copied to scratch_.
    std::size_t start = pos_;
    bool copied = false;
    bool non_ascii = false;
    while (true) {
        while (pos_ < text_.size() && kPlainStringByte[static_cast<unsigned char>(text_[pos_])]) {
            non_ascii |= static_cast<unsigned char>(text_[pos_]) >= 0x80;
            ++pos_;
        }
        // No closing quote before the end of the text.
        if (pos_ == text_.size()) return error(kEofWhileParsingString);
        const char c = text_[pos_];
        if (c == '"') {
            std::string_view value;
            // After an escape, the last plain run is appended and the view points into scratch_;
            // without one, it points into the text.
            if (copied) {
                scratch_.append(text_.substr(start, pos_ - start));
                value = scratch_;
            } else {
                value = text_.substr(start, pos_ - start);
            }
            ++pos_;
            // Checked only when a raw byte of 0x80 or above was seen; the fault is placed after
            // the closing quote.
            if (non_ascii && !text::is_valid_utf8(value)) return error(kInvalidUnicodeCodePoint);
            return value;
        }
        // Any other stopping byte is a control character; it is consumed so the fault points at
        // it.
        if (c != '\\') {
            ++pos_;
            return error(kControlCharacter);
        }
        // scratch_ is cleared at this string's first escape only, so a view into scratch_ from an
        // earlier read becomes stale from here on. For a body of a, \n, b: "a" is copied, the
        // escape adds a newline, and "b" is appended at the quote.
        if (!copied) {
            scratch_.clear();
            copied = true;
        }
        scratch_.append(text_.substr(start, pos_ - start));
        ++pos_;
        TAVRO_TRY(parse_escape());
        start = pos_;
    }
}

Res<void> TextReader::parse_escape() {
    // A backslash at the very end of the text.
    if (pos_ == text_.size()) return error(kEofWhileParsingString);
    switch (text_[pos_++]) {
        case '"':
            scratch_ += '"';
            return {};
        case '\\':
            scratch_ += '\\';
            return {};
        case '/':
            scratch_ += '/';
            return {};
        case 'b':
            scratch_ += '\b';
            return {};
        case 'f':
            scratch_ += '\f';
            return {};
        case 'n':
            scratch_ += '\n';
            return {};
        case 'r':
            scratch_ += '\r';
            return {};
        case 't':
            scratch_ += '\t';
            return {};
        case 'u':
            break;
        default:
            return error(kInvalidEscape);
    }
    const std::uint16_t first = TAVRO_TRY(hex_escape());
    // A trailing surrogate with no leading one before it is refused with this message too.
    if (first >= 0xDC00 && first <= 0xDFFF) return error(kLoneLeadingSurrogate);
    // Code units outside the surrogate range are appended as UTF-8 directly.
    if (first < 0xD800 || first > 0xDBFF) {
        text::append_utf8(scratch_, first);
        return {};
    }
    // A leading surrogate must be followed by an escaped trailing one.
    for (const char expected : {'\\', 'u'}) {
        // Each expected byte is consumed before it is checked, so the fault lands just after it.
        if (pos_ == text_.size()) return peek_error(kEofWhileParsingString);
        const bool match = text_[pos_] == expected;
        ++pos_;
        if (!match) return error(kUnexpectedEndOfHexEscape);
    }
    const std::uint16_t second = TAVRO_TRY(hex_escape());
    // A leading surrogate followed by an escape that is not a trailing surrogate.
    if (second < 0xDC00 || second > 0xDFFF) return error(kLoneLeadingSurrogate);
    // D83D then DE00: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    const char32_t code_point = 0x10000 + ((char32_t{first} - 0xD800) << 10) + (second - 0xDC00);
    text::append_utf8(scratch_, code_point);
    return {};
}

Res<std::uint16_t> TextReader::hex_escape() {
    // With fewer than four bytes left, the cursor moves to the end so the EOF fault is placed
    // there.
    if (text_.size() - pos_ < 4) {
        pos_ = text_.size();
        return error(kEofWhileParsingString);
    }
    std::uint16_t value = 0;
    bool valid = true;
    for (int i = 0; i < 4; ++i) {
        // All four bytes are scanned before judging, so an invalid escape is placed after them.
        const int digit = text::hex_value(text_[pos_ + static_cast<std::size_t>(i)]);
        valid = valid && digit >= 0;
        value = static_cast<std::uint16_t>(value * 16 + (digit >= 0 ? digit : 0));
    }
    pos_ += 4;
    if (!valid) return error(kInvalidEscape);
    return value;
}

Res<void> TextReader::read_any_array(nlohmann::json& out) {
    Container c = TAVRO_TRY(open_at(Shape::Sequence));
    // out is reset to an empty array first; each element is then read in place into a new last
    // slot.
    out = nlohmann::json::array();
    Res<void> inner = [&]() -> Res<void> {
        while (true) {
            bool more = TAVRO_TRY(next_element(c));
            if (!more) return {};
            TAVRO_TRY(read_any(out.emplace_back()));
        }
    }();
    return close(c, std::move(inner));
}

Res<void> TextReader::read_any_object(nlohmann::json& out) {
    Container c = TAVRO_TRY(open_at(Shape::Map));
    out = nlohmann::json::object();
    // A reference to the object's members, so keys can be inserted with try_emplace.
    auto& members = out.get_ref<nlohmann::json::object_t&>();
    Res<void> inner = [&]() -> Res<void> {
        while (true) {
            std::optional<std::string_view> key = TAVRO_TRY(next_key(c));
            if (!key) return {};
            // The key is copied before colon runs, because the view may live in scratch_. A
            // repeated key finds its existing slot, and under KeepLast the later value overwrites
            // it.
            auto [slot, inserted] = members.try_emplace(std::string(*key));
            if (!inserted && duplicates_ == DuplicateKeys::Refuse) {
                // Left unplaced, so close places it after the object's closing brace.
                return unplaced(duplicate_field(slot->first));
            }
            TAVRO_TRY(colon());
            TAVRO_TRY(read_any(slot->second));
        }
    }();
    return close(c, std::move(inner));
}

// Whether arrays/objects nest more than kMaxDepth deep in `value`; walks without recursion.
bool deeper_than_limit(const nlohmann::json& value) {
    // A structured node counts when its depth reaches kMaxDepth, with the root at depth 0, so
    // kMaxDepth nested containers pass and one more fails, matching TextReader::open_at. Scalars
    // are never pushed.
    std::vector<std::pair<const nlohmann::json*, std::size_t>> pending{{&value, 0}};
    while (!pending.empty()) {
        const auto [node, depth] = pending.back();
        pending.pop_back();
        if (!node->is_structured()) continue;
        if (depth == kMaxDepth) return true;
        for (const auto& child : *node) {
            if (child.is_structured()) pending.emplace_back(&child, depth + 1);
        }
    }
    return false;
}

// Reads an already-parsed value. The cursor `current_` is the value the next read takes.
class ValueReader {
public:
    struct Container {
        Shape shape;
        const nlohmann::json* value;
        // Next element index for arrays; member is the next entry for objects.
        std::size_t index = 0;
        nlohmann::json::const_iterator member{};
    };

    // The tree must outlive the reader; keys come back as views into it.
    explicit ValueReader(const nlohmann::json& value) : current_(&value) {}

    Fault fix(Fault fault) const {
        // There is no text to count lines in, so the message is returned unchanged.
        fault.placed = true;
        return fault;
    }

    Res<void> read_string(std::string& out, std::string_view expecting) {
        if (!current_->is_string()) return invalid_type_here(expecting);
        out = current_->get_ref<const std::string&>();
        return {};
    }

    Res<void> read_bool(bool& out, std::string_view expecting) {
        if (!current_->is_boolean()) return invalid_type_here(expecting);
        out = current_->get<bool>();
        return {};
    }

    // A non-negative number_integer is treated as Unsigned, so the range checks see the same kinds
    // TextReader produces.
    Res<Number> read_number(std::string_view expecting) {
        Number n{};
        switch (current_->type()) {
            case nlohmann::json::value_t::number_unsigned:
                n.type = Number::Type::Unsigned;
                n.u = current_->get<std::uint64_t>();
                return n;
            case nlohmann::json::value_t::number_integer: {
                const auto i = current_->get<std::int64_t>();
                if (i >= 0) {
                    n.type = Number::Type::Unsigned;
                    n.u = static_cast<std::uint64_t>(i);
                } else {
                    n.type = Number::Type::Negative;
                    n.i = i;
                }
                return n;
            }
            case nlohmann::json::value_t::number_float:
                n.type = Number::Type::Float;
                n.f = current_->get<double>();
                return n;
            default:
                return invalid_type_here(expecting);
        }
    }

    // A discarded value, nlohmann's marker for a failed parse, reads as null.
    Res<bool> take_null() { return current_->is_null() || current_->is_discarded(); }

    // Copying is recursive, so a value built elsewhere without a nesting limit is measured first.
    Res<void> read_any(nlohmann::json& out) {
        if (deeper_than_limit(*current_)) return unplaced(std::string(kRecursionLimitExceeded));
        out = *current_;
        return {};
    }

    // A parsed value has folded its repeated keys already.
    Res<void> read_any_with_unique_keys(nlohmann::json& out) { return read_any(out); }

    // next_key has already moved past the member, so an unknown member is simply never visited.
    Res<void> skip() { return {}; }

    Res<Container> open(std::string_view expecting, bool sequence_ok, bool map_ok) {
        if (current_->is_array() && sequence_ok) return Container{Shape::Sequence, current_};
        if (current_->is_object() && map_ok) {
            return Container{Shape::Map, current_, 0, current_->cbegin()};
        }
        return invalid_type_here(expecting);
    }

    Res<bool> next_element(Container& c) {
        if (c.index >= c.value->size()) return false;
        // Moves the cursor to the element, which the next read then takes.
        current_ = &(*c.value)[c.index++];
        return true;
    }

    Res<std::optional<std::string_view>> next_key(Container& c) {
        if (c.member == c.value->cend()) return std::nullopt;
        std::string_view key = c.member.key();
        current_ = &c.member.value();
        ++c.member;
        return key;
    }

    // Keys and values are not separated in a tree, so there is nothing to check.
    Res<void> colon() { return {}; }

    // An array longer than its reader wanted is refused here, with its whole length.
    Res<void> close(const Container& c, Res<void> inner) {
        // A fault from inside is returned as it is.
        if (!inner) return inner;
        if (c.shape == Shape::Sequence && c.index < c.value->size()) {
            // For a record's array form with leftover elements: three elements for two fields
            // gives "invalid length 3, expected fewer elements in array".
            return unplaced(invalid_length(c.value->size(), kFewerElementsInArray));
        }
        return {};
    }

    DuplicateKeys duplicates() const { return DuplicateKeys::KeepLast; }

private:
    std::unexpected<Fault> invalid_type_here(std::string_view expecting) const {
        return unplaced(invalid_type(*current_, expecting));
    }

    const nlohmann::json* current_;
};

// The typed reading, the same for both readers.
template <class R>
Res<void> read_into(R& r, const TypeInfo& type, void* out);

template <class R>
Res<void> read_list(R& r, const TypeInfo& type, void* out) {
    // Only '[' is accepted; each element is read into the slot that type.append returns for out.
    typename R::Container c = TAVRO_TRY(r.open(type.expecting, true, false));
    Res<void> inner = [&]() -> Res<void> {
        while (true) {
            bool more = TAVRO_TRY(r.next_element(c));
            if (!more) return {};
            TAVRO_TRY(read_into(r, *type.element, type.append(out)));
        }
    }();
    return r.close(c, std::move(inner));
}

template <class R>
Res<void> read_map(R& r, const TypeInfo& type, void* out) {
    typename R::Container c = TAVRO_TRY(r.open(type.expecting, false, true));
    Res<void> inner = [&]() -> Res<void> {
        while (true) {
            std::optional<std::string_view> key = TAVRO_TRY(r.next_key(c));
            if (!key) return {};
            // The key is copied before colon and the value read, because the view may be
            // overwritten by them.
            void* slot = type.entry(out, std::string(*key));
            TAVRO_TRY(r.colon());
            TAVRO_TRY(read_into(r, *type.element, slot));
        }
    }();
    return r.close(c, std::move(inner));
}

// Array form: the fields in declared order.
template <class R>
Res<void> record_from_sequence(R& r, typename R::Container& c, const RecordLayout& layout,
                               void* out) {
    // For a three-field layout of "struct P", the text [1] stops at i = 1 and gives "invalid
    // length 1, expected struct P with 3 elements", unless the remaining fields use their
    // defaults.
    for (std::size_t i = 0; i < layout.fields.size(); ++i) {
        const detail::FieldEntry& f = layout.fields[i];
        bool more = TAVRO_TRY(r.next_element(c));
        if (!more) {
            // The loop goes on after the end: next_element keeps answering false, so each later
            // field must also use its default.
            if (f.when_absent == WhenAbsent::UseDefault) continue;
            return unplaced(invalid_length(i, layout.expecting_length));
        }
        TAVRO_TRY(read_into(r, *f.type, f.member(out)));
    }
    return {};
}

// Object form: named fields in any order, other keys skipped.
template <class R>
Res<void> record_from_map(R& r, typename R::Container& c, const RecordLayout& layout, void* out) {
    const std::size_t count = layout.fields.size();
    std::uint64_t seen_small = 0;
    // Fields seen so far: a bitmask for up to 64 fields, a vector beyond that.
    std::vector<bool> seen_large(count > 64 ? count : 0);
    auto seen = [&](std::size_t i) {
        return count > 64 ? bool(seen_large[i]) : ((seen_small >> i) & 1) != 0;
    };
    auto mark = [&](std::size_t i) {
        if (count > 64) {
            seen_large[i] = true;
        } else {
            seen_small |= std::uint64_t{1} << i;
        }
    };
    while (true) {
        std::optional<std::string_view> key = TAVRO_TRY(r.next_key(c));
        if (!key) break;
        std::size_t i = 0;
        while (i < count && layout.fields[i].name != *key) ++i;
        if (i == count) {
            // An unknown key's value is skipped, but it must still be valid JSON within the
            // nesting limit.
            TAVRO_TRY(r.colon());
            TAVRO_TRY(r.skip());
            continue;
        }
        const detail::FieldEntry& f = layout.fields[i];
        // A repeated known field is refused whatever the duplicates setting; the check comes
        // before colon, while the key view is still valid.
        if (seen(i)) return unplaced(duplicate_field(f.name));
        mark(i);
        TAVRO_TRY(r.colon());
        TAVRO_TRY(read_into(r, *f.type, f.member(out)));
    }
    // Checked after the last key. Fields with defaults and Optional fields may be absent and are
    // left as they are in out.
    for (std::size_t i = 0; i < count; ++i) {
        const detail::FieldEntry& f = layout.fields[i];
        if (seen(i) || f.when_absent == WhenAbsent::UseDefault) continue;
        if (f.type->kind == Kind::Optional) continue;
        return unplaced(missing_field(f.name));
    }
    return {};
}

template <class R>
Res<void> read_record(R& r, const RecordLayout& layout, void* out) {
    // Both brackets are accepted; the shape picks the array or object form.
    typename R::Container c = TAVRO_TRY(r.open(layout.expecting, true, true));
    Res<void> inner = c.shape == Shape::Sequence ? record_from_sequence(r, c, layout, out)
                                                 : record_from_map(r, c, layout, out);
    return r.close(c, std::move(inner));
}

template <class R>
Res<void> read_into(R& r, const TypeInfo& type, void* out) {
    // out must point to an object of the kind type describes; each case casts it accordingly.
    switch (type.kind) {
        case Kind::String:
            return r.read_string(*static_cast<std::string*>(out), type.expecting);
        case Kind::Bool:
            return r.read_bool(*static_cast<bool*>(out), type.expecting);
        case Kind::Unsigned: {
            Number n = TAVRO_TRY(r.read_number(type.expecting));
            auto value = to_unsigned(n, type);
            // fix places a range fault: in text, right after the number that did not fit.
            if (!value) return std::unexpected(r.fix(std::move(value).error()));
            type.store_unsigned(out, *value);
            return {};
        }
        case Kind::Signed: {
            Number n = TAVRO_TRY(r.read_number(type.expecting));
            auto value = to_signed(n, type);
            if (!value) return std::unexpected(r.fix(std::move(value).error()));
            type.store_signed(out, *value);
            return {};
        }
        case Kind::Float: {
            Number n = TAVRO_TRY(r.read_number(type.expecting));
            *static_cast<double*>(out) = to_double(n);
            return {};
        }
        case Kind::Any:
            return r.read_any(*static_cast<nlohmann::json*>(out));
        case Kind::Optional: {
            // null clears the optional through reset; otherwise engage supplies storage that the
            // element is read into.
            bool is_null = TAVRO_TRY(r.take_null());
            if (is_null) {
                type.reset(out);
                return {};
            }
            return read_into(r, *type.element, type.engage(out));
        }
        case Kind::List:
            return read_list(r, type, out);
        case Kind::Map:
            return read_map(r, type, out);
        case Kind::Record:
            return read_record(r, type.layout(), out);
        case Kind::Custom: {
            nlohmann::json value;
            if (type.refuse_repeated_keys) {
                TAVRO_TRY(r.read_any_with_unique_keys(value));
            } else {
                TAVRO_TRY(r.read_any(value));
            }
            if (auto converted = type.convert(value, out); !converted) {
                // The conversion message is left unplaced, so it ends up placed after the value.
                return unplaced(std::move(converted).error());
            }
            return {};
        }
    }
    return {};
}

// Which code points the quoting of {found} strings writes as \u{hex}.
bool is_combining_mark(char32_t c) {
    return (c >= 0x300 && c <= 0x36F) || (c >= 0x483 && c <= 0x489) || (c >= 0x591 && c <= 0x5BD) ||
           (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) ||
           (c >= 0x20D0 && c <= 0x20F0) || c == 0x200C || (c >= 0xFE00 && c <= 0xFE0F) ||
           (c >= 0xFE20 && c <= 0xFE2F);
}

bool is_unprintable(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xAD || (c >= 0x600 && c <= 0x605) ||
           c == 0x61C || c == 0x6DD || c == 0x70F || c == 0x180E || (c >= 0x200B && c <= 0x200F) ||
           (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF ||
           (c >= 0xFFF9 && c <= 0xFFFB) || c == 0xFFFE || c == 0xFFFF ||
           (c >= 0xE0000 && c <= 0xE007F);
}

}  // namespace

namespace detail {

// For name "Point" and two entries: "struct Point" and "struct Point with 2 elements"; a single
// entry gives "element".
RecordLayout::RecordLayout(std::string_view name, std::vector<FieldEntry> entries)
    : expecting("struct " + std::string(name)),
      expecting_length(expecting + " with " + std::to_string(entries.size()) +
                       (entries.size() == 1 ? " element" : " elements")),
      fields(std::move(entries)) {}

Status read_text(std::string_view text, const TypeInfo& type, void* out) {
    // Objects keep the last of repeated keys, except inside Custom values that refuse them.
    TextReader reader(text, DuplicateKeys::KeepLast);
    if (auto read = read_into(reader, type, out); !read) {
        // Any fault not yet placed gets the position where reading stopped.
        return fail(reader.fix(std::move(read).error()).message);
    }
    // Only whitespace may follow the value that was read.
    if (auto end = reader.finish(); !end) return fail(std::move(end).error().message);
    return {};
}

Status read_value(const nlohmann::json& value, const TypeInfo& type, void* out) {
    ValueReader reader(value);
    // A parsed tree has no text, so messages carry no position and nothing trails the value.
    if (auto read = read_into(reader, type, out); !read)
        return fail(std::move(read).error().message);
    return {};
}

}  // namespace detail

Result<nlohmann::json> parse(std::string_view text, DuplicateKeys duplicates) {
    // The duplicates setting applies to every object in the text.
    TextReader reader(text, duplicates);
    nlohmann::json out;
    if (auto read = reader.read_any(out); !read) {
        return fail(reader.fix(std::move(read).error()).message);
    }
    if (auto end = reader.finish(); !end) return fail(std::move(end).error().message);
    return out;
}

std::string format_float(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
    // Shortest round-trip digits d1.d2d3...e±x, laid out again: plain decimal for exponents from
    // -5 to 15, else d1.d2...eX with no '+' and no leading zeros.
    char buffer[32];
    // Scientific format with no precision gives the shortest digits that round-trip, such as
    // "1.2345e+03".
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string_view sci(buffer, static_cast<std::size_t>(result.ptr - buffer));
    std::string out;
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    const std::size_t e = sci.find('e');
    std::string digits;
    for (const char c : sci.substr(0, e)) {
        if (c != '.') digits += c;
    }
    int exponent = 0;
    std::string_view exp_text = sci.substr(e + 1);
    if (exp_text.front() == '+') exp_text.remove_prefix(1);
    // from_chars for integers does not accept a leading '+', so it is dropped first.
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

    const int length = static_cast<int>(digits.size());
    const int kk = exponent + 1;  // 10^(kk-1) <= |value| < 10^kk
    const int k = kk - length;    // value = digits * 10^k
    // 100.0 gives digits "1", kk 3, k 2, so "100.0". 1234.5 gives digits "12345", kk 4, so
    // "1234.5". 0.001 gives kk -2, so "0.001". 1e20 and 1e-7 fall to the last form, "1e20" and
    // "1e-7".
    if (k >= 0 && kk <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        out.append(digits, 0, static_cast<std::size_t>(kk));
        out += '.';
        out.append(digits, static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else {
        out += digits.front();
        if (length > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += 'e';
        out += std::to_string(kk - 1);
    }
    return out;
}

std::string quote_for_message(std::string_view utf8) {
    // Invalid UTF-8 is replaced before the loop, so the walk below sees only valid text.
    const std::string lossy = text::is_valid_utf8(utf8) ? std::string() : text::utf8_lossy(utf8);
    const std::string_view valid = lossy.empty() ? utf8 : std::string_view(lossy);
    std::string out = "\"";
    std::size_t pos = 0;
    while (pos < valid.size()) {
        const std::size_t start = pos;
        const std::optional<char32_t> c = text::next_code_point(valid, pos);
        if (!c) break;
        switch (*c) {
            case U'\0':
                out += "\\0";
                // continue resumes the while loop: the escape replaces the character.
                continue;
            case U'\t':
                out += "\\t";
                continue;
            case U'\r':
                out += "\\r";
                continue;
            case U'\n':
                out += "\\n";
                continue;
            case U'\\':
                out += "\\\\";
                continue;
            case U'"':
                out += "\\\"";
                continue;
            default:
                break;
        }
        if (is_unprintable(*c) || is_combining_mark(*c)) {
            char hex[16];
            const auto r = std::to_chars(hex, hex + sizeof hex, static_cast<std::uint32_t>(*c), 16);
            out += "\\u{";
            out.append(hex, r.ptr);
            out += '}';
        } else {
            out.append(valid.substr(start, pos - start));
        }
    }
    out += '"';
    return out;
}

std::string describe(const nlohmann::json& value) {
    using Type = nlohmann::json::value_t;
    // "integer `5`", "floating point `1.5`", "string \"a\"", "boolean `true`"; containers are
    // named only by kind.
    switch (value.type()) {
        case Type::null:
        case Type::discarded:
            return "null";
        case Type::boolean:
            return value.get<bool>() ? "boolean `true`" : "boolean `false`";
        case Type::number_unsigned:
            return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
        case Type::number_integer:
            return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
        case Type::number_float:
            return "floating point `" + format_float(value.get<double>()) + "`";
        case Type::string:
            return "string " + quote_for_message(value.get_ref<const std::string&>());
        case Type::array:
            return "sequence";
        case Type::object:
            return "map";
        case Type::binary:
            return "byte array";
    }
    return "null";
}

std::string invalid_type(const nlohmann::json& found, std::string_view expected) {
    // The messages read as "invalid type: <found>, expected <expected>", and invalid_value follows
    // the same shape.
    return "invalid type: " + describe(found) + ", expected " + std::string(expected);
}

std::string invalid_value(const nlohmann::json& found, std::string_view expected) {
    return "invalid value: " + describe(found) + ", expected " + std::string(expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
    // "invalid length 1, expected struct P with 3 elements".
    return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view name) {
    return "missing field `" + std::string(name) + "`";
}

std::string duplicate_field(std::string_view name) {
    return "duplicate field `" + std::string(name) + "`";
}

}  // namespace tavro::json
