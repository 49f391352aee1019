#include "cloud/cloud_commands.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "cloud/cloud_mode.h"
#include "cloud/pq_answer.h"
#include "cloud/pq_request.h"
#include "cloud/pq_send.h"
#include "cloud/ws_bridge.h"
#include "runtime/command_texts.h"
#include "runtime/raw_body_reading.h"

namespace tavro::cloud {

namespace {

constexpr std::string_view kCommand = "cloud_api_bytes";
constexpr std::string_view kDescriptorHeader = "tavro-request";

bool is_header_text(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte == '\t' || (byte >= 32 && byte <= 126);
    });
}

bool is_allowed_route(std::string_view method, std::string_view path) {
    return (method == "POST" && (path == "/pq/batch" || path == "/pq/0rtt")) ||
           (method == "GET" && path == "/pq/advert");
}

// The request body from a JSON payload: null as nothing, an array of integers 0..255 as those
// bytes.
std::optional<net::Bytes> json_request_body(const CommandJson& value) {
    if (value.is_null()) return net::Bytes();
    if (!value.is_array()) return std::nullopt;
    net::Bytes out;
    out.reserve(value.size());
    for (const CommandJson& element : value) {
        if (!element.is_number_unsigned() || element.get<std::uint64_t>() > 255)
            return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(element.get<std::uint64_t>()));
    }
    return out;
}

// The request body from the call's body: raw bytes as they came (put together as the page sends
// them; the command's limit keeps them few), or the JSON payload's bytes. nullopt for a JSON
// payload of another kind; an error for a raw body that did not come whole.
Awaitable<Result<std::optional<net::Bytes>>> request_body(CommandPayload& payload) {
    if (auto* body = std::get_if<std::shared_ptr<platform::RawBody>>(&payload)) {
        auto whole = co_await read_whole_body(std::move(*body));
        if (!whole) co_return fail(std::move(whole.error()));
        co_return std::optional<net::Bytes>(std::move(*whole));
    }
    co_return json_request_body(std::get<CommandJson>(payload));
}

std::string api_answer(std::string_view text) {
    return std::string(kCommand) + ": " + std::string(text);
}

// Steps 6 to 10 of `cloud_api_bytes` for either target: the checks that need nothing sent, then
// the request.
template <class Client>
Awaitable<Result<ApiAnswer>> checked_send(std::shared_ptr<const Client> client, PqMeta meta,
                                          net::Bytes body) {
    // 6. The route.
    if (!is_allowed_route(meta.method, meta.path)) {
        co_return fail(api_answer(meta.method + " " + meta.path + " is not a pq link request"));
    }
    // 7. The size, GET included; then a GET carries no body.
    if (body.size() > kPqByteLimit) co_return fail(api_answer("request too large"));
    if (meta.method == "GET") body.clear();
    // 8-9. The headers that may pass, and the time-out of each attempt.
    PqSend send;
    send.headers = filter_pq_headers(meta.headers);
    if (meta.timeout_ms && *meta.timeout_ms > 0) {
        send.timeout = std::chrono::milliseconds(
            std::min<std::uint64_t>(*meta.timeout_ms, kPqTimeoutCeiling.count()));
    }
    send.method = std::move(meta.method);
    send.path = std::move(meta.path);
    send.idempotent = meta.idempotent;
    send.body = std::make_shared<const net::Bytes>(std::move(body));
    // 10. The request.
    co_return co_await send_pq_request(std::move(client), std::move(send));
}

}  // namespace

Awaitable<CommandReply> cloud_api_bytes(AppHandle app, std::shared_ptr<CloudService> service,
                                        OptionalState<IdentityLink> identity, RawRequest request) {
    // 1. The descriptor header.
    const auto header = request.headers.find(kDescriptorHeader);
    if (!header || !is_header_text(*header))
        co_return CommandReply::message(api_answer("missing request"));
    // 2. The descriptor.
    auto meta = read_pq_meta(*header);
    if (!meta) co_return CommandReply::message(api_answer("bad request"));
    // 3. The body.
    auto read = co_await request_body(request.payload);
    if (!read) co_return CommandReply::message(api_answer(read.error()));
    std::optional<net::Bytes>& body = *read;
    if (!body) co_return CommandReply::message(api_answer("expects a byte body"));
    // 4. The cloud client, for both targets.
    std::shared_ptr<const AppService> cloud_client = co_await service->current_client();
    if (cloud_client == nullptr) co_return CommandReply::message("Cloud mode not initialized");

    if (meta->target == PqTarget::Api) {
        auto answer =
            co_await checked_send(std::move(cloud_client), std::move(*meta), std::move(*body));
        if (!answer) co_return CommandReply::message(answer.error());
        // 12. The framed answer.
        co_return CommandReply::bytes(frame_api_response(*answer));
    }

    // 5. The identity client and its cookies as they were.
    if (identity.state == nullptr) {
        co_return CommandReply::message(command_texts::state_not_managed("identity", kCommand));
    }
    std::shared_ptr<const IdentityEndpoint> identity_client =
        co_await identity.state->load_identity_session(app);
    std::optional<std::string> before = identity_cookie_header(*identity_client);
    // 6-10.
    auto answer = co_await checked_send(identity_client, std::move(*meta), std::move(*body));
    // 11. Saved again whatever the outcome, before the answer or the error goes back.
    co_await identity.state->save_identity_session(app, identity_client, std::move(before));
    if (!answer) co_return CommandReply::message(answer.error());
    // 12.
    co_return CommandReply::bytes(frame_api_response(*answer));
}

void register_cloud_commands(commands::ProductRouter& router) {
    router.add<"set_mode">(&set_mode);
    router.add<"get_current_mode">(&get_current_mode);
    router.add<"cloud_api_bytes">(&cloud_api_bytes);
    // A raw body over the limit is refused while it is read, before step 1.
    router.limit_raw_body<"cloud_api_bytes">(kPqByteLimit, api_answer("request too large"));
    router.add<"start_ws">(&start_ws);
    router.add<"stop_ws">(&stop_ws);
    router.add<"ws_send">(&ws_send);
}

}  // namespace tavro::cloud
