#include "platform/gtk/bridge_script.h"

#include "base/json_writer.h"
#include "platform/gtk/bridge_script_data.h"

namespace tavro::platform_gtk {
namespace {

void replace_all(std::string& text, std::string_view token, std::string_view value) {
    for (std::size_t at = text.find(token); at != std::string::npos;
         at = text.find(token, at + value.size())) {
        text.replace(at, token.size(), value);
    }
}

template <std::size_t N>
std::string text_of(const unsigned char (&bytes)[N]) {
    return std::string(reinterpret_cast<const char*>(bytes), N);
}

// The tokens stand inside string literals of the scripts, quotes included, so the files stay
// valid JavaScript as they are kept.
void fill_in(std::string& script, std::string_view os_name, std::size_t max_json_bytes,
             std::size_t argument_piece, std::span<const platform::CommandBodyLimit> body_limits,
             const platform::RawBodyLimit& body_ceiling) {
    // [[command, most bytes, refusal], ...] and [most bytes, refusal], as JSON texts the script
    // parses.
    nlohmann::ordered_json limits = nlohmann::ordered_json::array();
    for (const platform::CommandBodyLimit& own : body_limits) {
        limits.push_back({own.command, own.limit.max_bytes, own.limit.refusal});
    }
    const nlohmann::ordered_json ceiling = {body_ceiling.max_bytes, body_ceiling.refusal};
    replace_all(script, "\"@TAVRO_OS_NAME@\"", json::to_json_string_literal(os_name));
    replace_all(script, "@TAVRO_MAX_JSON_BYTES@", std::to_string(max_json_bytes));
    replace_all(script, "@TAVRO_ARGUMENT_PIECE@", std::to_string(argument_piece));
    replace_all(script, "@TAVRO_PIECES_IN_FLIGHT@", std::to_string(kPiecesInFlight));
    replace_all(script, "\"@TAVRO_BODY_LIMITS@\"",
                json::to_json_string_literal(json::to_json_text(limits)));
    replace_all(script, "\"@TAVRO_BODY_CEILING@\"",
                json::to_json_string_literal(json::to_json_text(ceiling)));
}

}  // namespace

BridgeScripts bridge_scripts(std::string_view os_name, std::size_t max_json_bytes,
                             std::size_t argument_piece,
                             std::span<const platform::CommandBodyLimit> body_limits,
                             const platform::RawBodyLimit& body_ceiling) {
    BridgeScripts scripts{text_of(kBridgeScriptBytes), text_of(kBridgeWorldScriptBytes)};
    fill_in(scripts.page, os_name, max_json_bytes, argument_piece, body_limits, body_ceiling);
    fill_in(scripts.world, os_name, max_json_bytes, argument_piece, body_limits, body_ceiling);
    return scripts;
}

std::string event_dispatch_script(std::string_view event, std::string_view json_payload) {
    // The payload travels as a string and is parsed by JSON.parse in the page: written as an
    // object literal instead, a "__proto__" key would set the prototype rather than a member.
    // A document without the bridge's shell half (none should be) takes nothing.
    std::string script = "typeof __TAVRO_EVENT__ === \"function\" && __TAVRO_EVENT__(";
    script += json::to_json_string_literal(event);
    script += ", ";
    script += json::to_json_string_literal(json_payload);
    script += ");";
    return script;
}

std::string long_event_dispatch_script(std::string_view event, std::uint64_t text_id,
                                       std::size_t pieces) {
    return "typeof __TAVRO_EVENT__ === \"function\" && __TAVRO_EVENT__(" +
           json::to_json_string_literal(event) + ", null, " + std::to_string(text_id) + ", " +
           std::to_string(pieces) + ");";
}

std::shared_ptr<const platform::PreparedEvent> prepare_script_event(std::string_view event,
                                                                    std::string_view json_payload) {
    if (json_payload.size() > kTextPieceBytes) {
        return std::make_shared<const ScriptEvent>(
            std::string(), std::string(event), std::make_shared<const std::string>(json_payload));
    }
    return std::make_shared<const ScriptEvent>(event_dispatch_script(event, json_payload),
                                               std::string(event), nullptr);
}

std::size_t text_piece_end(std::string_view text, std::size_t at) {
    if (text.size() - at <= kTextPieceBytes) return text.size();
    std::size_t end = at + kTextPieceBytes;
    // Back to the first byte of the character the cut would fall in.
    while (end > at && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return end > at ? end : at + kTextPieceBytes;
}

std::size_t text_piece_count(std::string_view text) {
    std::size_t count = 0;
    std::size_t at = 0;
    do {
        at = text_piece_end(text, at);
        ++count;
    } while (at < text.size());
    return count;
}

}  // namespace tavro::platform_gtk
