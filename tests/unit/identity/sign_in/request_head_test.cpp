// What the loopback sign-in listener makes of a request head: how much of it is read, the request
// line, which answer each request gets, and the answers' exact bytes.
#include "identity/sign_in/request_head.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tavro::identity {
namespace {

// kFlow starts with one upper-case letter, one lower-case letter, one digit, '-' and '_', then 35
// 'f', so 8 + 35 = 43 characters. It is the only flow the AnswerRequest callback accepts.
const std::string kFlow = "AZaz09-_" + std::string(35, 'f');  // 43 characters
const std::string kCode(43, 'c');
// The return target puts the flow first and the code second: 20 + 43 + 6 + 43 = 112 characters. It
// serves both as a request-line target and as the accepted return.
const std::string kReturnTarget = "/auth/identity?flow=" + kFlow + "&code=" + kCode;

// The answers composed from their parts, independently of the constants under test.
std::string page(const std::string& text) {
    // The page prefix is fixed and only the sentence varies, so a change to the shared markup
    // shows up in both answers.
    return "<!doctype html><meta charset=utf-8><title>Tavro</title><p>" + text + "</p>";
}
std::string page_response(const std::string& status, const std::string& body) {
    // Content-Length is taken from body.size(), so comparing whole answers also checks each
    // declared length against its body.
    return "HTTP/1.1 " + status +
           "\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n"
           "Referrer-Policy: no-referrer\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// Each answer constant must equal bytes composed here from their parts, and response_bytes must
// map every LoopbackAnswer value to its own constant.
TEST(LoopbackAnswers, AreTheTemplatesFilledIn) {
    const std::string signed_in = page("Signed in. You can close this tab and return to Tavro.");
    const std::string refusal = page("This is not a sign-in Tavro is waiting for.");
    // Pinning the two body sizes fixes the Content-Length values carried by the signed-in and
    // refusal answers.
    EXPECT_EQ(signed_in.size(), 116u);
    EXPECT_EQ(refusal.size(), 105u);
    EXPECT_EQ(kSignedInResponse, page_response("200 OK", signed_in));
    EXPECT_EQ(kRefusalResponse, page_response("400 Bad Request", refusal));
    EXPECT_EQ(kRedirectResponse,
              "HTTP/1.1 302 Found\r\nLocation: /signed-in\r\nCache-Control: no-store\r\n"
              "Referrer-Policy: no-referrer\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(response_bytes(LoopbackAnswer::SignedIn), kSignedInResponse);
    EXPECT_EQ(response_bytes(LoopbackAnswer::Refusal), kRefusalResponse);
    EXPECT_EQ(response_bytes(LoopbackAnswer::Redirect), kRedirectResponse);
}

// --- How much of a head is read ---

// Feeds `pieces` while the head wants more; answers how many were taken.
std::size_t feed(RequestHead& head, const std::vector<std::string>& pieces) {
    // The head is asked before each append. A piece offered after it stops wanting more is never
    // appended, so the count is exactly the number of pieces consumed.
    std::size_t taken = 0;
    for (const std::string& piece : pieces) {
        if (!head.wants_more()) break;
        head.append(piece);
        ++taken;
    }
    return taken;
}

// cut moves from size - 4 to size, so `split` bytes of the closing "\r\n\r\n" land in the first
// piece. With split 4 the first piece holds the whole head and the empty second piece is never
// taken. Otherwise the blank line is completed across two reads, and "never read" is never taken.
TEST(RequestHead, StopsAtTheBlankLineEvenAcrossTwoReads) {
    for (std::size_t split = 0; split <= 4; ++split) {
        const std::string whole = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
        const std::size_t cut = whole.size() - 4 + split;
        RequestHead head;
        EXPECT_EQ(feed(head, {whole.substr(0, cut), whole.substr(cut), "never read"}),
                  split == 4 ? 1u : 2u)
            << split;
        EXPECT_FALSE(head.wants_more());
    }
}

TEST(RequestHead, ALongHeadIsReadNoFurtherThanThePieceThatPassesTheLimit) {
    // 10,000 bytes without a blank line, in reads of 1024: the eighth read passes 8191 bytes.
    const std::string line = "GET " + kReturnTarget + " HTTP/1.1\r\nX: ";
    // The request line is "GET " + 112 + " HTTP/1.1\r\nX: " = 130 bytes, padded with 'a' to 10,000
    // with no blank line anywhere.
    std::string long_head = line + std::string(10'000 - line.size(), 'a');
    std::vector<std::string> pieces;
    for (std::size_t at = 0; at < long_head.size(); at += kHeadReadSize) {
        pieces.push_back(long_head.substr(at, kHeadReadSize));
    }
    RequestHead head;
    // After seven reads 7168 bytes are held. The eighth brings 8192, past 8191, so the last two
    // pieces are never read.
    EXPECT_EQ(feed(head, pieces), 8u);
    // The eighth piece is kept whole rather than cut at the limit.
    EXPECT_EQ(head.bytes().size(), 8192u);
    // Its first line is still judged.
    EXPECT_EQ(read_request_line(head.bytes()), kReturnTarget);
}

TEST(RequestHead, NeverHoldsMoreThanItsBound) {
    // Full-size reads continue until the head stops. It must stop past kHeadStopSize, and it must
    // never exceed kHeadMaxSize however the reads fall.
    RequestHead head;
    while (head.wants_more()) head.append(std::string(kHeadReadSize, 'x'));
    EXPECT_LE(head.bytes().size(), kHeadMaxSize);
    EXPECT_GT(head.bytes().size(), kHeadStopSize);
}

// --- The request line ---

struct LineCase {
    // The raw bytes given to read_request_line, possibly holding non-ASCII bytes or no line end.
    std::string head;
    // The target expected back, or nullopt where the line is refused.
    std::optional<std::string> target;
};

// Failures are labelled by the head's first 60 bytes. substr shortens a longer head and leaves a
// shorter one whole.
void PrintTo(const LineCase& c, std::ostream* out) {
    *out << ::testing::PrintToString(c.head.substr(0, 60));
}

class RequestLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(RequestLine, ReadsTheTargetOfAGetOnly) {
    EXPECT_EQ(read_request_line(GetParam().head), GetParam().target);
}

// The line ends at the first CR, or at the end of the head when there is none. Refused lines
// include a method other than upper-case GET, doubled or trailing spaces, a tab, HTTP/2, a
// lower-case version, a target not starting with '/', an absolute URL, a non-ASCII byte inside the
// line, a missing version, and a head that begins with a blank line.
INSTANTIATE_TEST_SUITE_P(
    Lines, RequestLine,
    ::testing::Values(LineCase{"GET /signed-in HTTP/1.1\r\n\r\n", "/signed-in"},
                      LineCase{"GET /x HTTP/1.0\r\n\r\n", "/x"}, LineCase{"GET /x HTTP/1.", "/x"},
                      LineCase{"GET /x HTTP/1.1", "/x"},  // no CR: the whole head is the line
                      LineCase{"GET /a?b=c#d HTTP/1.1\r\nHost: x\r\n\r\n", "/a?b=c#d"},
                      LineCase{"POST /x HTTP/1.1\r\n\r\n", std::nullopt},
                      LineCase{"HEAD /x HTTP/1.1\r\n\r\n", std::nullopt},
                      LineCase{"get /x HTTP/1.1\r\n\r\n", std::nullopt},
                      LineCase{"GET /x HTTP/2\r\n\r\n", std::nullopt},
                      LineCase{"GET /x http/1.1\r\n\r\n", std::nullopt},
                      LineCase{"GET  /x HTTP/1.1\r\n\r\n", std::nullopt},
                      LineCase{"GET /x  HTTP/1.1\r\n\r\n", std::nullopt},
                      LineCase{"GET /x HTTP/1.1 \r\n\r\n", std::nullopt},
                      LineCase{"GET x HTTP/1.1\r\n\r\n", std::nullopt},
                      LineCase{"GET http://127.0.0.1/x HTTP/1.1\r\n\r\n", std::nullopt},
                      LineCase{"GET /x\r\n\r\n", std::nullopt},
                      LineCase{"GET\r\n\r\n", std::nullopt},
                      LineCase{"GET /\xff HTTP/1.1\r\n\r\n", std::nullopt},
                      // Invalid UTF-8 after the first CR is not part of the line.
                      LineCase{"GET /x HTTP/1.1\r\nX: \xff\r\n\r\n", "/x"},
                      LineCase{"GET /x\tHTTP/1.1\r\n\r\n", std::nullopt},
                      LineCase{"", std::nullopt},
                      LineCase{"\r\nGET /x HTTP/1.1\r\n\r\n", std::nullopt}));

// --- The answer to a head ---

struct AnswerCase {
    // The full head given to answer_request.
    std::string head;
    LoopbackAnswer answer;
    // What the return callback was offered, when it was.
    std::optional<std::string> offered_flow;
};

void PrintTo(const AnswerCase& c, std::ostream* out) {
    *out << ::testing::PrintToString(c.head.substr(0, 60));
}

class AnswerRequest : public ::testing::TestWithParam<AnswerCase> {};

// The callback records the flow it was offered and accepts only kFlow with kCode. Comparing
// `offered` therefore shows whether a head got as far as the callback.
TEST_P(AnswerRequest, AnswersEachHead) {
    std::optional<std::string> offered;
    // The flow takes only the code "c...c" of the flow kFlow.
    const LoopbackReturnCallback forward = [&](std::string_view flow, std::string_view code) {
        offered = std::string(flow);
        return flow == kFlow && code == kCode;
    };
    EXPECT_EQ(answer_request(GetParam().head, 49152, forward), GetParam().answer);
    EXPECT_EQ(offered, GetParam().offered_flow);
}

// A well-formed 43-character flow other than kFlow. It reaches the callback, which turns it down,
// so the answer is Refusal with that flow recorded.
const std::string kOtherFlow(43, 'o');

// Only the exact /signed-in path gives SignedIn, and without the callback. The return path with
// flow and code in either order and HTTP/1.0 or 1.1 gives Redirect when accepted. An extra
// parameter, an empty fragment, a trailing slash, HTTP/2, POST, or a target starting "//" or "/@"
// is refused before the callback. So are "/" and an empty head.
INSTANTIATE_TEST_SUITE_P(
    Heads, AnswerRequest,
    ::testing::Values(
        AnswerCase{"GET /signed-in HTTP/1.1\r\n\r\n", LoopbackAnswer::SignedIn, std::nullopt},
        AnswerCase{"GET /signed-in?x=1 HTTP/1.1\r\n\r\n", LoopbackAnswer::Refusal, std::nullopt},
        AnswerCase{"GET /signed-in/ HTTP/1.1\r\n\r\n", LoopbackAnswer::Refusal, std::nullopt},
        AnswerCase{"GET " + kReturnTarget + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                   LoopbackAnswer::Redirect, kFlow},
        AnswerCase{"GET /auth/identity?code=" + kCode + "&flow=" + kFlow + " HTTP/1.0\r\n\r\n",
                   LoopbackAnswer::Redirect, kFlow},
        AnswerCase{"GET /auth/identity?flow=" + kOtherFlow + "&code=" + kCode + " HTTP/1.1\r\n\r\n",
                   LoopbackAnswer::Refusal, kOtherFlow},
        AnswerCase{"POST " + kReturnTarget + " HTTP/1.1\r\n\r\n", LoopbackAnswer::Refusal,
                   std::nullopt},
        AnswerCase{"GET " + kReturnTarget + " HTTP/2\r\n\r\n", LoopbackAnswer::Refusal,
                   std::nullopt},
        AnswerCase{"GET " + kReturnTarget + "&x=1 HTTP/1.1\r\n\r\n", LoopbackAnswer::Refusal,
                   std::nullopt},
        AnswerCase{"GET " + kReturnTarget + "# HTTP/1.1\r\n\r\n", LoopbackAnswer::Refusal,
                   std::nullopt},
        AnswerCase{"GET /auth/identity/?flow=" + kFlow + "&code=" + kCode + " HTTP/1.1\r\n\r\n",
                   LoopbackAnswer::Refusal, std::nullopt},
        // A target that tries to leave the listener's own address is still read on it.
        AnswerCase{"GET //evil.example/auth/identity?flow=" + kFlow + "&code=" + kCode +
                       " HTTP/1.1\r\n\r\n",
                   LoopbackAnswer::Refusal, std::nullopt},
        AnswerCase{"GET /@evil.example/auth/identity?flow=" + kFlow + "&code=" + kCode +
                       " HTTP/1.1\r\n\r\n",
                   LoopbackAnswer::Refusal, std::nullopt},
        AnswerCase{"GET / HTTP/1.1\r\n\r\n", LoopbackAnswer::Refusal, std::nullopt},
        AnswerCase{"", LoopbackAnswer::Refusal, std::nullopt}));

// With an empty LoopbackReturnCallback, even a well-formed return to the right flow gets Refusal.
TEST(AnswerRequestTest, AnEmptyCallbackRefusesEveryReturn) {
    EXPECT_EQ(answer_request("GET " + kReturnTarget + " HTTP/1.1\r\n\r\n", 1, {}),
              LoopbackAnswer::Refusal);
}

}  // namespace
}  // namespace tavro::identity
