// Strict JSON reading: one module for every reader of outside JSON in the program.
//
// Two entry points read a value of a C++ type `T`:
//   - `from_text<T>(bytes)` reads a whole document: exactly one JSON value with only JSON white
//     space (space, tab, line feed, carriage return) around it. A byte-order mark is refused
//     ("expected value"), so is anything after the value ("trailing characters"). Every failure
//     ends with " at line {l} column {c}": 1-based line, column = bytes consumed on that line
//     where the reader stopped.
//   - `from_value<T>(value)` reads an already-parsed `nlohmann::json` (command arguments). Same
//     messages, no position. Objects are visited in the value's (sorted) key order.
// `parse(bytes)` gives a whole document as an `nlohmann::json` under the same strictness.
//
// Readable types: std::string ("a string"), bool ("a boolean"), std::uint8_t/uint16_t/uint32_t/
// uint64_t ("u8".."u64"), std::int32_t/int64_t ("i32"/"i64"), double ("f64"), nlohmann::json (any
// value, null included), std::optional<X> (null or X), std::vector<X> ("a sequence"),
// std::map<std::string, X> ("a map"; a repeated key keeps the later value), and records: any type
// with `static const tavro::json::RecordFields<T>& json_fields();`.
//
// Records are declared once, as a table of fields:
//
//   struct PushTag {
//       std::string tag, title, route;
//       bool muted = false;
//       std::optional<std::int64_t> muted_until;
//       static const json::RecordFields<PushTag>& json_fields() {
//           static const json::RecordFields<PushTag> fields{"PushTag", {
//               json::field<&PushTag::tag>("tag"),
//               json::field<&PushTag::title>("title"),
//               json::field<&PushTag::route>("route"),
//               json::field<&PushTag::muted>("muted", json::WhenAbsent::UseDefault),
//               json::field<&PushTag::muted_until>("muted_until", json::WhenAbsent::UseDefault),
//           }};
//           return fields;
//       }
//   };
//
// and are then readable in two forms:
//   - an object: keys match field names exactly (after unescaping); other keys are skipped whatever
//     their value and may repeat; a field key met a second time fails with "duplicate field `x`" at
//     that point; when the object closes, the first field in declaration order that is absent fails
//     with "missing field `x`", unless it is a std::optional (absent = empty) or
//     WhenAbsent::UseDefault (absent = the member's default initialiser);
//   - an array of the fields in declared order: an array that ends before a field that is not
//     WhenAbsent::UseDefault fails with "invalid length {i}, expected struct X with {N} elements"
//     ("1 element" for one field); a std::optional field counts as required here. An array longer
//     than the field list fails with "trailing characters" (text) or "invalid length {len},
//     expected fewer elements in array" (value);
//   - anything else fails with "invalid type: {found}, expected struct X".
//
// Messages (the wording other modules quote): "invalid type: {found}, expected {expected}",
// "invalid value: {found}, expected {expected}", "invalid length {n}, expected {expected}",
// "missing field `{name}`", "duplicate field `{name}`", and the syntax errors "expected value",
// "EOF while parsing a value", "trailing characters", "key must be a string", "expected `:`",
// "expected `,` or `]`", "expected `,` or `}`", "trailing comma", "invalid number", "number out of
// range", "invalid escape", "invalid unicode code point", "recursion limit exceeded", ...
// {found} is `describe(value)`: "null", "boolean `true`", "integer `5`", "floating point `2.0`",
// "string \"abc\"", "sequence", "map".
//
// Numbers: an integer type accepts only a number written without fraction or exponent ("2.0" gives
// "invalid type: floating point `2.0`, expected u32"); out of range gives "invalid value: integer
// `-1`, expected u32". "-0" reads as the floating point -0.0, and an integer above 2^64 - 1 as a
// floating point number. A number beyond the double range is "number out of range".
//
// Nesting: at most kMaxDepth arrays/objects deep (skipped values included); deeper input fails with
// "recursion limit exceeded", never exhausting the stack. `from_value` trusts that its value came
// from `parse` (or another bounded source).
//
// Ownership: results are values owned by the caller; nothing is kept between calls.
// Thread-safety: every function is pure and may be called from any thread. A RecordFields is
// immutable once built; build it as a function-local static as above.
// Errors: always values (Result); nothing here throws on any input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/errors.h"

namespace tavro::json {

inline constexpr std::size_t kMaxDepth = 128;

// Whether `parse` refuses a key repeated inside one object ("duplicate field `k`") or keeps the
// last.
enum class DuplicateKeys { KeepLast, Refuse };

// What a record field takes when its key (object form) or its element (array form) is absent.
enum class WhenAbsent {
    Refuse,  // "missing field" / "invalid length"; a std::optional is still empty in object form
    UseDefault,  // keep the member as the record's default constructor left it
};

template <class T>
class RecordFields;

namespace detail {

enum class Kind : std::uint8_t {
    String,
    Bool,
    Unsigned,
    Signed,
    Float,
    Any,
    Optional,
    List,
    Map,
    Record,
    Custom,
};

struct RecordLayout;

// How the reader stores one C++ type. One constant per type, built at compile time below.
struct TypeInfo {
    Kind kind;
    std::string_view expecting;  // "a string", "u32", ...
    std::uint64_t max_unsigned = 0;
    std::int64_t min_signed = 0;
    std::int64_t max_signed = 0;
    void (*store_unsigned)(void* out, std::uint64_t) = nullptr;
    void (*store_signed)(void* out, std::int64_t) = nullptr;
    const TypeInfo* element = nullptr;          // Optional, List, Map
    void* (*engage)(void* optional) = nullptr;  // Optional: emplace, give the inner value
    void (*reset)(void* optional) = nullptr;    // Optional: make empty
    void* (*append)(void* list) = nullptr;      // List: add a default element, give it
    void* (*entry)(void* map, std::string&& key) = nullptr;  // Map: (re)set map[key] to default
    const RecordLayout& (*layout)() = nullptr;               // Record
    Status (*convert)(const nlohmann::json& value, void* out) = nullptr;  // Custom
    // Custom: a key repeated inside the value fails the read instead of keeping the last.
    bool refuse_repeated_keys = false;
};

struct FieldEntry {
    std::string_view name;
    WhenAbsent when_absent;
    const TypeInfo* type;
    void* (*member)(void* record);
};

struct RecordLayout {
    RecordLayout(std::string_view name, std::vector<FieldEntry> fields);
    std::string expecting;         // "struct X"
    std::string expecting_length;  // "struct X with N elements"
    std::vector<FieldEntry> fields;
};

template <class T>
struct IsOptional : std::false_type {};
template <class X>
struct IsOptional<std::optional<X>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class X, class A>
struct IsVector<std::vector<X, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class X, class C, class A>
struct IsStringMap<std::map<std::string, X, C, A>> : std::true_type {};

template <class T>
concept Record = requires {
    { T::json_fields() } -> std::same_as<const RecordFields<T>&>;
};

template <class T>
constexpr TypeInfo make_type_info();

template <class T>
inline constexpr TypeInfo kTypeInfo = make_type_info<T>();

template <class T>
void store_unsigned(void* out, std::uint64_t v) {
    *static_cast<T*>(out) = static_cast<T>(v);
}
template <class T>
void store_signed(void* out, std::int64_t v) {
    *static_cast<T*>(out) = static_cast<T>(v);
}
template <class T>
void* engage(void* optional) {
    return &static_cast<T*>(optional)->emplace();
}
template <class T>
void reset(void* optional) {
    static_cast<T*>(optional)->reset();
}
template <class T>
void* append(void* list) {
    return &static_cast<T*>(list)->emplace_back();
}
template <class T>
void* entry(void* map, std::string&& key) {
    auto& slot = (*static_cast<T*>(map))[std::move(key)];
    slot = typename T::mapped_type{};
    return &slot;
}
template <class T>
const RecordLayout& layout_of() {
    return T::json_fields();
}

template <class T>
constexpr TypeInfo make_type_info() {
    if constexpr (std::is_same_v<T, std::string>) {
        return {.kind = Kind::String, .expecting = "a string"};
    } else if constexpr (std::is_same_v<T, bool>) {
        return {.kind = Kind::Bool, .expecting = "a boolean"};
    } else if constexpr (std::is_same_v<T, double>) {
        return {.kind = Kind::Float, .expecting = "f64"};
    } else if constexpr (std::is_same_v<T, nlohmann::json>) {
        return {.kind = Kind::Any, .expecting = "any valid JSON value"};
    } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
        constexpr std::string_view name = sizeof(T) == 1   ? "u8"
                                          : sizeof(T) == 2 ? "u16"
                                          : sizeof(T) == 4 ? "u32"
                                                           : "u64";
        return {.kind = Kind::Unsigned,
                .expecting = name,
                .max_unsigned = std::numeric_limits<T>::max(),
                .store_unsigned = &store_unsigned<T>};
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T> && sizeof(T) >= 4) {
        return {.kind = Kind::Signed,
                .expecting = sizeof(T) == 4 ? "i32" : "i64",
                .min_signed = std::numeric_limits<T>::min(),
                .max_signed = std::numeric_limits<T>::max(),
                .store_signed = &store_signed<T>};
    } else if constexpr (IsOptional<T>::value) {
        return {.kind = Kind::Optional,
                .expecting = "option",
                .element = &kTypeInfo<typename T::value_type>,
                .engage = &engage<T>,
                .reset = &reset<T>};
    } else if constexpr (IsVector<T>::value) {
        return {.kind = Kind::List,
                .expecting = "a sequence",
                .element = &kTypeInfo<typename T::value_type>,
                .append = &append<T>};
    } else if constexpr (IsStringMap<T>::value) {
        return {.kind = Kind::Map,
                .expecting = "a map",
                .element = &kTypeInfo<typename T::mapped_type>,
                .entry = &entry<T>};
    } else if constexpr (Record<T>) {
        return {.kind = Kind::Record, .expecting = "struct", .layout = &layout_of<T>};
    } else {
        static_assert(sizeof(T) == 0,
                      "this type has no JSON reading; add json_fields() or a converter");
    }
}

template <class M>
struct MemberTraits;
template <class C, class V>
struct MemberTraits<V C::*> {
    using Class = C;
    using Value = V;
};

template <auto Member>
void* member_of(void* record) {
    using Traits = MemberTraits<decltype(Member)>;
    return &(static_cast<typename Traits::Class*>(record)->*Member);
}

template <auto Member, auto Convert>
Status convert_into(const nlohmann::json& value, void* out) {
    auto converted = Convert(value);
    if (!converted) return fail(std::move(converted).error());
    *static_cast<typename MemberTraits<decltype(Member)>::Value*>(out) = std::move(*converted);
    return {};
}

template <auto Member, auto Convert>
inline constexpr TypeInfo kCustomTypeInfo{.kind = Kind::Custom,
                                          .expecting = "any valid JSON value",
                                          .convert = &convert_into<Member, Convert>};

template <auto Member, auto Convert>
inline constexpr TypeInfo kStrictCustomTypeInfo{.kind = Kind::Custom,
                                                .expecting = "any valid JSON value",
                                                .convert = &convert_into<Member, Convert>,
                                                .refuse_repeated_keys = true};

// Type-erased readers; `out` points at an object of the type `type` describes.
[[nodiscard]] Status read_text(std::string_view text, const TypeInfo& type, void* out);
[[nodiscard]] Status read_value(const nlohmann::json& value, const TypeInfo& type, void* out);

}  // namespace detail

// One field of a record of type `T`; made by `field<...>(...)`.
template <class T>
struct Field {
    detail::FieldEntry entry;
};

// The fields of a record, in declaration order (= the order of the array form). `name` is the
// record name used in messages ("struct {name}").
template <class T>
class RecordFields : public detail::RecordLayout {
public:
    RecordFields(std::string_view name, std::initializer_list<Field<T>> fields)
        : detail::RecordLayout(name, entries(fields)) {}

private:
    static std::vector<detail::FieldEntry> entries(std::initializer_list<Field<T>> fields) {
        std::vector<detail::FieldEntry> out;
        out.reserve(fields.size());
        for (const auto& f : fields) out.push_back(f.entry);
        return out;
    }
};

// A field stored in `Member` (a pointer to a data member), read by its C++ type.
template <auto Member>
[[nodiscard]] Field<typename detail::MemberTraits<decltype(Member)>::Class> field(
    std::string_view name, WhenAbsent when_absent = WhenAbsent::Refuse) {
    using Value = typename detail::MemberTraits<decltype(Member)>::Value;
    return {{name, when_absent, &detail::kTypeInfo<Value>, &detail::member_of<Member>}};
}

// A field of a shape no built-in type covers: its whole JSON value (null included) is given to
// `Convert`, a `Result<V>(const nlohmann::json&)` function; its error becomes the read's message
// (with the position of the enclosing record in text).
template <auto Member, auto Convert>
[[nodiscard]] Field<typename detail::MemberTraits<decltype(Member)>::Class> field(
    std::string_view name, WhenAbsent when_absent = WhenAbsent::Refuse) {
    return {
        {name, when_absent, &detail::kCustomTypeInfo<Member, Convert>, &detail::member_of<Member>}};
}

// As above, for a value whose shape counts its members (a choice written as an object with one
// member, say): read from text, a key repeated anywhere inside the value fails the read ("duplicate
// field `k`") instead of being folded into the last one, so `Convert` sees every member that was
// written. An already-parsed value has folded its keys before; `from_value` reads it as above.
template <auto Member, auto Convert>
[[nodiscard]] Field<typename detail::MemberTraits<decltype(Member)>::Class> field_with_unique_keys(
    std::string_view name, WhenAbsent when_absent = WhenAbsent::Refuse) {
    return {{name, when_absent, &detail::kStrictCustomTypeInfo<Member, Convert>,
             &detail::member_of<Member>}};
}

// Reads one whole document (bytes, which need not be valid UTF-8: invalid UTF-8 inside a string is
// "invalid unicode code point") as a `T`.
template <class T>
[[nodiscard]] Result<T> from_text(std::string_view text) {
    T out{};
    TAVRO_TRY(detail::read_text(text, detail::kTypeInfo<T>, &out));
    return out;
}

// Reads an already-parsed value as a `T`; messages carry no position.
template <class T>
[[nodiscard]] Result<T> from_value(const nlohmann::json& value) {
    T out{};
    TAVRO_TRY(detail::read_value(value, detail::kTypeInfo<T>, &out));
    return out;
}

// Parses one whole document into a value (objects sorted by key). Duplicate keys: see
// DuplicateKeys.
[[nodiscard]] Result<nlohmann::json> parse(std::string_view text,
                                           DuplicateKeys duplicates = DuplicateKeys::KeepLast);

// The short description of a value used as {found}: "null", "boolean `true`", "integer `-1`",
// "floating point `0.5`", "string \"a\\nb\"", "sequence", "map".
[[nodiscard]] std::string describe(const nlohmann::json& value);

// A double in its shortest round-trip form, always with ".0" or an exponent: 2.0, 0.5, 1e300,
// 1.5e-7, -0.0. Non-finite values give "NaN", "inf", "-inf".
[[nodiscard]] std::string format_float(double value);

// Text between double quotes with \" \\ \n \r \t \0 escaped and other control characters and
// combining marks as \u{hex}: the quoting of {found} strings.
[[nodiscard]] std::string quote_for_message(std::string_view utf8);

// Message builders, for readers that check more than the type (no position added).
[[nodiscard]] std::string invalid_type(const nlohmann::json& found, std::string_view expected);
[[nodiscard]] std::string invalid_value(const nlohmann::json& found, std::string_view expected);
[[nodiscard]] std::string invalid_length(std::size_t length, std::string_view expected);
[[nodiscard]] std::string missing_field(std::string_view name);
[[nodiscard]] std::string duplicate_field(std::string_view name);

}  // namespace tavro::json
