#include "platform/gtk/bridge_script.h"

#include "base/json_writer.h"
#include "platform/gtk/bridge_script_data.h"
#include "platform/gtk/scheme_bridge.h"

namespace tavro::platform_gtk {
namespace {

void replace_all(std::string& text, std::string_view token, std::string_view value) {
    for (std::size_t at = text.find(token); at != std::string::npos;
         at = text.find(token, at + value.size())) {
        text.replace(at, token.size(), value);
    }
}

}  // namespace

std::string bridge_script(std::string_view os_name, std::size_t max_json_bytes,
                          std::size_t argument_piece,
                          std::span<const platform::CommandBodyLimit> body_limits,
                          const platform::RawBodyLimit& body_ceiling, std::string_view body_key) {
    std::string script(reinterpret_cast<const char*>(kBridgeScriptBytes),
                       sizeof(kBridgeScriptBytes));
    // [[command, most bytes, refusal], ...] and [most bytes, refusal], as JSON texts the script
    // parses.
    nlohmann::ordered_json limits = nlohmann::ordered_json::array();
    for (const platform::CommandBodyLimit& own : body_limits) {
        limits.push_back({own.command, own.limit.max_bytes, own.limit.refusal});
    }
    const nlohmann::ordered_json ceiling = {body_ceiling.max_bytes, body_ceiling.refusal};
    // The tokens stand inside string literals of the script, quotes included, so the file stays
    // valid JavaScript as it is kept.
    replace_all(script, "\"@TAVRO_OS_NAME@\"", json::to_json_string_literal(os_name));
    replace_all(script, "@TAVRO_MAX_JSON_BYTES@", std::to_string(max_json_bytes));
    replace_all(script, "@TAVRO_ARGUMENT_PIECE@", std::to_string(argument_piece));
    replace_all(script, "\"@TAVRO_BODY_LIMITS@\"",
                json::to_json_string_literal(json::to_json_text(limits)));
    replace_all(script, "\"@TAVRO_BODY_CEILING@\"",
                json::to_json_string_literal(json::to_json_text(ceiling)));
    replace_all(script, "\"@TAVRO_BODY_MARK@\"", json::to_json_string_literal(kBodyMarkHeader));
    replace_all(script, "\"@TAVRO_BODY_KEY@\"", json::to_json_string_literal(body_key));
    return script;
}

std::string event_dispatch_script(std::string_view event, std::string_view json_payload) {
    // The payload travels as a string and is parsed by JSON.parse in the page: written as an
    // object literal instead, a "__proto__" key would set the prototype rather than a member.
    std::string script =
        "typeof window.__TAVRO_EVENT__ === \"function\" && window.__TAVRO_EVENT__(";
    script += json::to_json_string_literal(event);
    script += ", ";
    script += json::to_json_string_literal(json_payload);
    script += ");";
    return script;
}

std::shared_ptr<const platform::PreparedEvent> prepare_script_event(std::string_view event,
                                                                    std::string_view json_payload) {
    return std::make_shared<const ScriptEvent>(event_dispatch_script(event, json_payload));
}

}  // namespace tavro::platform_gtk
