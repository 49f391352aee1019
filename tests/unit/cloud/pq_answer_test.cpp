/*
 * Checks two functions of the answer module. classify_transport_error turns the recorded facts of
 * a failed transfer into a transport class name, and frame_api_response packs a status, a content
 * type and a body into one byte string. Each classification case builds a TransferError from a
 * phase, a limit, a libcurl code and an errno, may add the TLS-alert or resend-refused flag, and
 * compares the class's string form. The framing tests check exact bytes: a four-byte big-endian
 * length, that many bytes of JSON header, then the body unchanged.
 */
#include "cloud/pq_answer.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace tavro::cloud {
namespace {

using Phase = net::TransferError::Phase;
using Limit = net::TransferError::Limit;

// One table row: a readable label printed when the check fails, the input facts, and the expected
// class string.
struct ClassCase {
    std::string name;
    net::TransferError error;
    std::string transport_class;
};

// os_error defaults to 0, meaning no errno was seen; the message is fixed, so no case can depend
// on its text.
net::TransferError facts(Phase phase, Limit limit, int curl_code, int os_error = 0) {
    net::TransferError error;
    error.phase = phase;
    error.limit = limit;
    error.curl_code = curl_code;
    error.os_error = os_error;
    error.message = "whatever libcurl said";
    return error;
}

// Takes the error by value and returns the changed copy, so the two flag helpers nest, as in the
// TLS alert on a reused connection.
net::TransferError with_tls_alert(net::TransferError error) {
    error.tls_alert = true;
    return error;
}

net::TransferError with_resend_refused(net::TransferError error) {
    error.resend_refused = true;
    return error;
}

TEST(TransportClasses, FollowTheFactsInRuleOrder) {
    // The pairs show which fact wins. The connect time-out limit beats the libcurl code, and a
    // reset or aborted errno beats both a total time-out and a TLS alert. A total time-out while
    // connecting gives "timeout", not "connect_timeout".
    const std::vector<ClassCase> cases = {
        {"the connect time-out",
         facts(Phase::Connect, Limit::ConnectTimeout, CURLE_OPERATION_TIMEDOUT), "connect_timeout"},
        {"the connect time-out during the handshake",
         facts(Phase::Connect, Limit::ConnectTimeout, CURLE_SSL_CONNECT_ERROR), "connect_timeout"},
        {"the system's connect time-out",
         facts(Phase::Connect, Limit::None, CURLE_COULDNT_CONNECT, ETIMEDOUT), "connect_timeout"},
        {"the request's own time-out while connecting",
         facts(Phase::Connect, Limit::TotalTimeout, CURLE_OPERATION_TIMEDOUT), "timeout"},
        {"a name that does not resolve",
         facts(Phase::Resolve, Limit::None, CURLE_COULDNT_RESOLVE_HOST), "dns"},
        {"a proxy name that does not resolve",
         facts(Phase::Resolve, Limit::None, CURLE_COULDNT_RESOLVE_PROXY), "dns"},
        {"an untrusted certificate", facts(Phase::Tls, Limit::None, CURLE_PEER_FAILED_VERIFICATION),
         "tls"},
        {"a failed handshake", facts(Phase::Tls, Limit::None, CURLE_SSL_CONNECT_ERROR), "tls"},
        {"a reset during the handshake",
         facts(Phase::Tls, Limit::None, CURLE_SSL_CONNECT_ERROR, ECONNRESET), "connection_reset"},
        {"a reset after the request", facts(Phase::Send, Limit::None, CURLE_RECV_ERROR, ECONNRESET),
         "connection_reset"},
        {"a broken pipe", facts(Phase::Send, Limit::None, CURLE_SEND_ERROR, EPIPE),
         "connection_reset"},
        {"an aborted connection, even on a time-out",
         facts(Phase::Send, Limit::TotalTimeout, CURLE_OPERATION_TIMEDOUT, ECONNABORTED),
         "connection_reset"},
        {"an aborted connection while connecting",
         facts(Phase::Connect, Limit::None, CURLE_COULDNT_CONNECT, ECONNABORTED),
         "connection_reset"},
        {"an empty reply", facts(Phase::Send, Limit::None, CURLE_GOT_NOTHING), "connection_reset"},
        {"an unexpected end of the stream", facts(Phase::Send, Limit::None, CURLE_RECV_ERROR),
         "connection_reset"},
        {"a reused connection lost before the answer, not sent again",
         with_resend_refused(facts(Phase::Send, Limit::None, CURLE_ABORTED_BY_CALLBACK)),
         "connection_reset"},
        {"a reused connection reset before the answer, not sent again",
         with_resend_refused(
             facts(Phase::Send, Limit::None, CURLE_ABORTED_BY_CALLBACK, ECONNRESET)),
         "connection_reset"},
        {"a fatal TLS alert after the request, no errno",
         with_tls_alert(facts(Phase::Send, Limit::None, CURLE_RECV_ERROR)), "tls"},
        {"a fatal TLS alert on a reused connection, not sent again",
         with_tls_alert(
             with_resend_refused(facts(Phase::Send, Limit::None, CURLE_ABORTED_BY_CALLBACK))),
         "tls"},
        {"a fatal TLS alert under a reset",
         with_tls_alert(facts(Phase::Send, Limit::None, CURLE_RECV_ERROR, ECONNRESET)),
         "connection_reset"},
        {"a head that never ends", facts(Phase::Send, Limit::HeadLimit, CURLE_WRITE_ERROR),
         "other"},
        {"the request's own time-out once connected",
         facts(Phase::Send, Limit::TotalTimeout, CURLE_OPERATION_TIMEDOUT), "timeout"},
        {"silence", facts(Phase::Send, Limit::ReadTimeout, CURLE_ABORTED_BY_CALLBACK), "timeout"},
        {"the system's time-out once connected",
         facts(Phase::Send, Limit::None, CURLE_RECV_ERROR, ETIMEDOUT), "timeout"},
        {"a refused connection",
         facts(Phase::Connect, Limit::None, CURLE_COULDNT_CONNECT, ECONNREFUSED), "connect_failed"},
        {"an unreachable network",
         facts(Phase::Connect, Limit::None, CURLE_COULDNT_CONNECT, ENETUNREACH), "connect_failed"},
        {"a request that could not be sent",
         facts(Phase::Send, Limit::Invalid, CURLE_BAD_FUNCTION_ARGUMENT), "other"},
        {"a protocol error", facts(Phase::Send, Limit::None, CURLE_WEIRD_SERVER_REPLY), "other"},
    };
    // Every row is checked even after a mismatch, since EXPECT_EQ does not stop the loop.
    for (const ClassCase& one : cases) {
        EXPECT_EQ(to_string(classify_transport_error(one.error)), one.transport_class) << one.name;
    }
}

// Copies the bytes into a std::string so that embedded zero bytes survive and compare exactly.
std::string bytes_text(const net::Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

TEST(AnswerFrame, TheExamplesByteForByte) {
    const net::Bytes octets = frame_api_response({200, "application/octet-stream", {1, 2, 3}});
    const std::string header = R"({"content_type":"application/octet-stream","status":200})";
    // Pins the header length so the prefix byte 0x38, which is 56, below matches it.
    ASSERT_EQ(header.size(), 56u);
    EXPECT_EQ(bytes_text(octets), std::string("\0\0\0\x38", 4) + header + "\x01\x02\x03");

    const net::Bytes empty = frame_api_response({204, std::nullopt, {}});
    // 4 prefix bytes plus the 34-byte header, with prefix 0x22. With an empty body nothing follows
    // the header, and an absent content type is written as JSON null.
    EXPECT_EQ(empty.size(), 38u);
    EXPECT_EQ(bytes_text(empty),
              std::string("\0\0\0\x22", 4) + R"({"content_type":null,"status":204})");
}

TEST(AnswerFrame, TheContentTypeIsEscapedAsJson) {
    // Each row pairs a content type with the exact header expected: a tab, quotes and backslashes
    // come out as JSON escapes, an empty string stays a quoted empty string, and nullopt becomes
    // null.
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
        {"a\tb", R"({"content_type":"a\tb","status":500})"},
        {"text/x; q=\"1\\\"", R"({"content_type":"text/x; q=\"1\\\"","status":500})"},
        {"", R"({"content_type":"","status":500})"},
        {std::nullopt, R"({"content_type":null,"status":500})"},
    };
    for (const auto& [type, header] : cases) {
        const net::Bytes framed = frame_api_response({500, type, {'x'}});
        // Rebuilds the big-endian length from the first four bytes; for the prefix 00 00 00 22 it
        // gives 34. The lower bytes are promoted to int before shifting.
        const std::uint32_t length =
            (std::uint32_t(framed[0]) << 24) | (framed[1] << 16) | (framed[2] << 8) | framed[3];
        ASSERT_EQ(length, header.size()) << header;
        // Past the prefix, the header is followed directly by the one-byte body "x".
        EXPECT_EQ(bytes_text(framed).substr(4), header + "x");
    }
}

}  // namespace
}  // namespace tavro::cloud
