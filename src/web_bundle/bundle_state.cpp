#include "web_bundle/bundle_state.h"

#include "base/diagnostics.h"
#include "base/files.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "web_bundle/bundle_store.h"

namespace tavro::web_bundle {

namespace {

// Far beyond any record the program writes; only bounds what a stray file can cost.
constexpr std::size_t kMaxStateFileBytes = 1024 * 1024;

void append_optional_text(std::string& out, const std::optional<std::string>& value) {
    if (value) {
        out += json::to_json_string_literal(*value);
    } else {
        out += "null";
    }
}

}  // namespace

const json::RecordFields<State>& State::json_fields() {
    static const json::RecordFields<State> fields{
        "State",
        {
            json::field<&State::last_check>("last_check"),
            json::field<&State::last_error>("last_error"),
            json::field<&State::shell_update_needed>("shell_update_needed"),
            json::field<&State::failed_version>("failed_version"),
        }};
    return fields;
}

std::string state_json_text(const State& state) {
    std::string out;
    out += R"({"last_check":)";
    append_optional_text(out, state.last_check);
    out += R"(,"last_error":)";
    append_optional_text(out, state.last_error);
    out += R"(,"shell_update_needed":)";
    out += state.shell_update_needed ? "true" : "false";
    out += R"(,"failed_version":)";
    append_optional_text(out, state.failed_version);
    out += '}';
    return out;
}

Result<State> parse_state_json(std::string_view text) {
    return json::from_text<State>(text);
}

State load_bundle_state(const WebBundlePaths& paths) {
    // The whole file as bytes.
    const auto text = files::read_file(paths.root / kStateFileName, kMaxStateFileBytes,
                                       files::FileKinds::RegularOnly);
    if (!text) return State{};
    // The read form; any failure gives the default.
    return parse_state_json(*text).value_or(State{});
}

void save_bundle_state(const std::filesystem::path& root, const State& state) {
    // The root; a failure still lets the write be tried, and that write's error says it all.
    (void)create_root(root);  // the write's error says it all
    // The written form through write_store_file; a failure leaves the old file, and says so.
    if (auto written = write_store_file(root / kStateFileName, state_json_text(state)); !written) {
        diag_line(DiagTag::WebBundle,
                  with_context("could not save the bundle state", written.error()));
    }
}

void remove_bundle_state_leftover(const std::filesystem::path& root) {
    const std::string temporary = files::tmp_sibling(root / kStateFileName).filename().string();
    (void)files::remove_files_named(
        root, [&temporary](std::string_view name) { return name == temporary; });  // next start
}

}  // namespace tavro::web_bundle
