#include "cloud/pq_answer.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/json_writer.h"
#include "net/response_body.h"

namespace tavro::cloud {

namespace {

bool is_visible_or_tab(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte == '\t' || (byte >= 0x20 && byte <= 0x7E);
    });
}

}  // namespace

std::string_view to_string(TransportClass transport_class) {
    switch (transport_class) {
        case TransportClass::ConnectTimeout:
            return "connect_timeout";
        case TransportClass::Dns:
            return "dns";
        case TransportClass::Tls:
            return "tls";
        case TransportClass::ConnectionReset:
            return "connection_reset";
        case TransportClass::Timeout:
            return "timeout";
        case TransportClass::ConnectFailed:
            return "connect_failed";
        case TransportClass::Other:
            return "other";
    }
    return "other";
}

TransportClass classify_transport_error(const net::TransferError& error) {
    using Limit = net::TransferError::Limit;
    // 1. Timed out while setting the connection up.
    if (error.while_connecting() && (error.limit == Limit::ConnectTimeout ||
                                     (error.limit == Limit::None && error.system_timed_out()))) {
        return TransportClass::ConnectTimeout;
    }
    // 2. The name did not resolve.
    if (error.name_not_resolved()) return TransportClass::Dns;
    // 3. TLS, unless the connection was reset under it.
    if (error.tls_failed() && !error.system_reset()) return TransportClass::Tls;
    // 4-5. A reset, or the server's close before any answer.
    if (error.system_reset() || error.closed_before_answer())
        return TransportClass::ConnectionReset;
    // 6. Any other time-out.
    if (error.timed_out() || error.system_timed_out()) return TransportClass::Timeout;
    // 7. The connection was not set up.
    if (error.while_connecting()) return TransportClass::ConnectFailed;
    return TransportClass::Other;
}

Awaitable<Result<ApiAnswer>> read_capped_response(net::HttpResponse response, std::uint64_t limit) {
    ApiAnswer answer;
    // 1. The status, whatever it is.
    answer.status = response.status();
    // 2. The first Content-Type, when it is visible ASCII (TAB allowed).
    if (auto type = response.header("content-type"); type && is_visible_or_tab(*type)) {
        answer.content_type = std::string(*type);
    }
    // 3. An announced length beyond the limit: no body byte is read.
    // 4. The pieces, each tested before it is kept; nothing is reserved from the announced length.
    const net::BodyOptions options{.limit = limit, .too_large = std::string(kAnswerTooLarge)};
    auto body = co_await net::read_whole_body(response, options);
    if (!body) co_return fail(std::move(body.error().message));
    answer.body = std::move(*body);
    co_return answer;
}

net::Bytes frame_api_response(const ApiAnswer& answer) {
    // The header object, compact, keys sorted.
    nlohmann::json header = nlohmann::json::object();
    header["content_type"] =
        answer.content_type ? nlohmann::json(*answer.content_type) : nlohmann::json(nullptr);
    header["status"] = answer.status;
    const std::string text = json::to_json_text(header);
    const auto length = static_cast<std::uint32_t>(text.size());
    // One buffer of the final size: the length, big-endian, the header, the body.
    net::Bytes framed;
    framed.reserve(4 + text.size() + answer.body.size());
    framed.push_back(static_cast<std::uint8_t>(length >> 24));
    framed.push_back(static_cast<std::uint8_t>(length >> 16));
    framed.push_back(static_cast<std::uint8_t>(length >> 8));
    framed.push_back(static_cast<std::uint8_t>(length));
    framed.insert(framed.end(), text.begin(), text.end());
    framed.insert(framed.end(), answer.body.begin(), answer.body.end());
    return framed;
}

}  // namespace tavro::cloud
