#include "identity/sign_in/sign_in_start.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/form_urlencoded.h"
#include "config/service_hosts.h"
#include "identity/sign_in_return.h"
#include "runtime/awaitable.h"

namespace tavro::identity {

namespace {

// The prepared sign-in, taken out of the state (which is left empty); none when there was none or
// the lock is poisoned.
std::optional<PreparedSignIn> take_prepared(SignInState& state) {
    auto slot = state.prepared.lock();
    if (!slot) return std::nullopt;
    return std::exchange(**slot, std::nullopt);
}

// The answer's member `name` when the answer is an object and the member a string.
const std::string* string_member(const CommandJson& answer, std::string_view name) {
    if (!answer.is_object()) return nullptr;
    auto found = answer.find(name);
    if (found == answer.end() || !found->is_string()) return nullptr;
    return found->get_ptr<const std::string*>();
}

bool is_verification_code(std::string_view code) {
    return code.size() == kVerificationCodeLength &&
           std::ranges::all_of(code, [](char c) { return c >= '0' && c <= '9'; });
}

// The shape of a hand-off link of this flow, each part compared as the URL parser gives it.
bool is_handoff_link(const Url& link, std::string_view flow_id) {
    if (link.origin() != config::kWebOrigin || link.pathname() != kHandoffPath) return false;
    if (link.query().has_value() || !link.username().empty() || !link.password().empty()) {
        return false;
    }
    const std::optional<std::string_view> fragment = link.fragment();
    if (!fragment) return false;
    const FormPairs pairs = parse_form_urlencoded(*fragment);
    return pairs.size() == 2 && pairs[0].first == "flow" && pairs[0].second == flow_id &&
           pairs[1].first == "ticket" && is_token43(pairs[1].second);
}

}  // namespace

Result<AcceptedSignIn> accept_sign_in_answer(SignInState& state, const CommandJson& answer) {
    // 1. The prepared sign-in leaves the state whatever follows.
    std::optional<PreparedSignIn> prepared = take_prepared(state);
    if (!prepared) return fail(std::string(kNoSignInPreparedText));
    // From here on a failure also ends the prepared listener; the record is wiped on the way out.
    auto refuse = [&prepared](std::string_view text) {
        if (prepared->stop) prepared->stop->signal();
        return fail(std::string(text));
    };
    // 2. The flow.
    const std::string* flow_id = string_member(answer, "flow_id");
    if (flow_id == nullptr || !is_token43(*flow_id)) return refuse(kUnexpectedFlowText);
    // 3. The verification code.
    const std::string* code = string_member(answer, "verification_code");
    if (code == nullptr || !is_verification_code(*code)) return refuse(kUnexpectedCodeText);
    // 4. The hand-off link parses as an absolute URL ...
    const std::string* link_text = string_member(answer, "handoff_url");
    auto link = Url::parse(link_text != nullptr ? std::string_view(*link_text) : "");
    if (!link) return refuse(kInvalidLinkText);
    // 5. ... of the expected shape.
    if (!is_handoff_link(*link, *flow_id)) return refuse(kNotOurLinkText);
    // 6. The flow, its start read just before it is installed.
    SharedLoopbackStop stop = prepared->stop;
    SignInFlow flow{
        .flow_id = *flow_id,
        .code_verifier = std::move(prepared->code_verifier),
        .handoff_code = std::nullopt,
        .started = state.now(),
        .signing_key = std::move(prepared->signing_key),
        .stop = std::move(stop),
        .finishing = false,
    };
    // 7. Installed in place of any older flow. A flow that cannot be installed could never be
    //    finished: the browser is not sent to a sign-in that would end in the refusal page.
    if (!install_flow(state, std::move(flow))) return refuse(kSignInStateUnavailableText);
    return AcceptedSignIn{*flow_id, *code, std::move(*link)};
}

Awaitable<CommandReply> identity_sign_in_start(AppHandle app, std::shared_ptr<SignInState> state,
                                               CommandJson answer) {
    auto accepted = accept_sign_in_answer(*state, answer);
    if (!accepted) co_return CommandReply::message(accepted.error());
    // The link as the parser writes it, not the answer's raw text. The opener answers once the
    // browser has been started or has taken the link, within its own time limit; no thread of
    // the run time waits meanwhile.
    auto open = [&app,
                 link = accepted->handoff_link.href()](std::move_only_function<void(Status)> done) {
        app->platform().opener().open_url(link, std::move(done));
    };
    Status opened = co_await await_callback<Status>(std::move(open));
    if (!opened) {
        release_flow(*state, accepted->flow_id);
        co_return CommandReply::message(with_context(kOpenBrowserContext, opened.error()));
    }
    nlohmann::ordered_json result;
    result["flow_id"] = std::move(accepted->flow_id);
    result["verification_code"] = std::move(accepted->verification_code);
    co_return CommandReply::value(result);
}

}  // namespace tavro::identity
