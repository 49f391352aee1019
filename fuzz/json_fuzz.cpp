// The strict JSON reader: whole documents, records in both forms, and the depth limit.
//
// Properties:
//   - reading never throws and every failure of a document names its place (" at line L column C");
//   - a document that reads is at most kMaxDepth deep, and written out (compact and pretty) it reads
//     again to the same value;
//   - refusing repeated keys only ever refuses more: what reads with DuplicateKeys::Refuse reads
//     the same with KeepLast;
//   - a record read from the text equals the record read from the parsed value.
#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "fuzz_check.h"

namespace {

namespace fuzz = tavro::fuzz;
namespace json = tavro::json;

// A record of every readable kind, nested, so both record forms and every conversion are reached.
struct Inner {
    std::string name;
    std::optional<std::uint8_t> small;

    friend bool operator==(const Inner&, const Inner&) = default;
    static const json::RecordFields<Inner>& json_fields() {
        static const json::RecordFields<Inner> fields{"Inner",
                                                      {
                                                          json::field<&Inner::name>("name"),
                                                          json::field<&Inner::small>("small"),
                                                      }};
        return fields;
    }
};

struct Probe {
    std::string text;
    bool flag = false;
    std::uint16_t u16 = 0;
    std::uint32_t u32 = 0;
    std::uint64_t u64 = 0;
    std::int32_t i32 = 0;
    std::int64_t i64 = 0;
    double f64 = 0;
    nlohmann::json any;
    std::optional<std::string> maybe;
    std::vector<Inner> list;
    std::map<std::string, std::int32_t> map;
    Inner nested;
    std::uint8_t u8 = 7;

    friend bool operator==(const Probe&, const Probe&) = default;
    static const json::RecordFields<Probe>& json_fields() {
        static const json::RecordFields<Probe> fields{
            "Probe",
            {
                json::field<&Probe::text>("text"),
                json::field<&Probe::flag>("flag"),
                json::field<&Probe::u16>("u16"),
                json::field<&Probe::u32>("u32"),
                json::field<&Probe::u64>("u64"),
                json::field<&Probe::i32>("i32"),
                json::field<&Probe::i64>("i64"),
                json::field<&Probe::f64>("f64"),
                json::field<&Probe::any>("any"),
                json::field<&Probe::maybe>("maybe"),
                json::field<&Probe::list>("list"),
                json::field<&Probe::map>("map"),
                json::field<&Probe::nested>("nested"),
                json::field<&Probe::u8>("u8", json::WhenAbsent::UseDefault),
            }};
        return fields;
    }
};

std::size_t depth_of(const nlohmann::json& value) {
    std::size_t deepest = 0;
    if (value.is_array() || value.is_object()) {
        for (const auto& element : value) deepest = std::max(deepest, depth_of(element));
        return deepest + 1;
    }
    return 0;
}

void expect_placed(const std::string& error, std::string_view input) {
    TAVRO_FUZZ_EXPECT(
        error.find(" at line ") != std::string::npos && error.find(" column ") != std::string::npos,
        "a failure names its place", error + " for " + fuzz::printable(input));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto input = fuzz::as_text(data, size);

    auto kept = json::parse(input, json::DuplicateKeys::KeepLast);
    auto strict = json::parse(input, json::DuplicateKeys::Refuse);
    if (!kept) expect_placed(kept.error(), input);
    if (!strict) expect_placed(strict.error(), input);
    if (strict) {
        TAVRO_FUZZ_EXPECT(kept && *kept == *strict, "refusing repeated keys only refuses more",
                          fuzz::printable(input));
    }
    if (kept) {
        TAVRO_FUZZ_EXPECT(depth_of(*kept) <= json::kMaxDepth, "the depth limit holds",
                          fuzz::printable(input));
        for (const std::string& written :
             {json::to_json_text(*kept), json::to_pretty_json_text(*kept)}) {
            auto again = json::parse(written, json::DuplicateKeys::Refuse);
            TAVRO_FUZZ_EXPECT(again && *again == *kept,
                              "a written document reads to the same value",
                              fuzz::printable(written));
        }
    }

    auto record = json::from_text<Probe>(input);
    if (!record) expect_placed(record.error(), input);
    if (record) {
        TAVRO_FUZZ_EXPECT(kept.has_value(), "a record reads only from a document",
                          fuzz::printable(input));
        auto from_value = json::from_value<Probe>(*kept);
        TAVRO_FUZZ_EXPECT(from_value && *from_value == *record,
                          "a record reads the same from the text and from its value",
                          fuzz::printable(input));
    }
    (void)json::from_text<std::vector<Inner>>(input);
    (void)json::from_text<std::map<std::string, std::optional<double>>>(input);
    return 0;
}
