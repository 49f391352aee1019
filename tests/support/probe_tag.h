// A record for tests of the command road: read as an object or as an array of 3 to 5 values, with
// two members that may be absent, so every form of record reading can be exercised without a
// feature's own record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json_reader.h"

namespace tavro::testing {

struct ProbeTag {
    std::string tag;
    std::string title;
    std::string route;
    bool muted = false;
    std::optional<std::int64_t> muted_until;

    static const json::RecordFields<ProbeTag>& json_fields() {
        static const json::RecordFields<ProbeTag> fields{
            "ProbeTag",
            {
                json::field<&ProbeTag::tag>("tag"),
                json::field<&ProbeTag::title>("title"),
                json::field<&ProbeTag::route>("route"),
                json::field<&ProbeTag::muted>("muted", json::WhenAbsent::UseDefault),
                json::field<&ProbeTag::muted_until>("muted_until", json::WhenAbsent::UseDefault),
            }};
        return fields;
    }
};

}  // namespace tavro::testing
