// The service's API as a server that answers a request before it reads the request's body, for
// the end-to-end scenarios of early answers (shell_scenarios.py): the tests' own HTTPS server
// (support/https_test_server.h), on a given port with a given certificate, driven a line at a time
// on standard input. Every line is answered with one line on standard output.
//
//   e2e_early_answer_service CERTIFICATE_PEM KEY_PEM PORT
//
//   serve h1|h2                  serve HTTP/1.1 or HTTP/2 from now on (every connection ended)
//   early STATUS THEN BODY       a POST whose x-pq-sid is "early" is answered on its head, before
//                                any of its body is read: STATUS with the text BODY, and THEN one
//                                of reset (HTTP/2: RST_STREAM NO_ERROR in the same write),
//                                keep_reading (the body read on once the scenario says "go"),
//                                stop_reading, close (HTTP/2: GOAWAY in the same write, then the
//                                close). Every other request is answered 200 "plain".
//   go                           lets a server that reads on read the body
//   settled                      every request once the server has read all it will of the
//                                bodies it answered early, as JSON
//   end                          ends every connection as a server ends idle ones
//   quit
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "support/https_test_server.h"

namespace {

using tavro::testing::EarlyAnswer;
using tavro::testing::HttpsTestServer;
using tavro::testing::RecordedRequest;
using tavro::testing::TestReply;

// How long a server that reads on waits for the scenario's "go" at most.
constexpr auto kHoldAtMost = std::chrono::seconds(30);

std::string read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The row being served, as the early handler reads it on the server's thread.
struct Row {
    std::uint16_t status = 200;
    std::string body;
    EarlyAnswer::Then then = EarlyAnswer::Then::Reset;
    std::shared_future<void> go;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: e2e_early_answer_service CERTIFICATE_PEM KEY_PEM PORT\n";
        return 2;
    }
    const tavro::testing::TestCertificate certificate{read_file(argv[1]), read_file(argv[2])};
    const auto port = static_cast<std::uint16_t>(std::atoi(argv[3]));
    std::mutex mutex;
    auto row = std::make_shared<Row>();
    std::shared_ptr<std::promise<void>> go;
    std::unique_ptr<HttpsTestServer> server;

    const std::map<std::string, EarlyAnswer::Then> thens = {
        {"reset", EarlyAnswer::Then::Reset},
        {"keep_reading", EarlyAnswer::Then::KeepReading},
        {"stop_reading", EarlyAnswer::Then::StopReading},
        {"close", EarlyAnswer::Then::Close}};

    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        if (command == "serve") {
            std::string protocol;
            words >> protocol;
            server.reset();
            server = std::make_unique<HttpsTestServer>(HttpsTestServer::Options{
                .certificate = certificate,
                .protocol = protocol == "h2" ? HttpsTestServer::Protocol::Http2
                                             : HttpsTestServer::Protocol::Http1,
                .early_at = HttpsTestServer::EarlyAt::Head,
                .port = port});
            server->set_handler([](const RecordedRequest&) {
                return TestReply{.headers = {{"Content-Type", "text/plain"}}, .body = "plain"};
            });
            server->set_early_handler([&mutex, &row](const RecordedRequest& seen) {
                std::optional<EarlyAnswer> early;
                if (seen.header("x-pq-sid") != "early") return early;
                std::shared_ptr<Row> now;
                {
                    std::lock_guard lock(mutex);
                    now = row;
                }
                early = EarlyAnswer{.reply = {.status = now->status,
                                              .headers = {{"Content-Type", "text/plain"}},
                                              .body = now->body},
                                    .then = now->then};
                if (now->then == EarlyAnswer::Then::KeepReading) {
                    early->before_reading_on = [go = now->go] { go.wait_for(kHoldAtMost); };
                }
                return early;
            });
            std::cout << "ok" << std::endl;
        } else if (command == "early") {
            auto next = std::make_shared<Row>();
            std::string then;
            words >> next->status >> then;
            std::getline(words >> std::ws, next->body);
            if (!thens.contains(then)) {
                std::cout << "unknown: " << then << std::endl;
                continue;
            }
            next->then = thens.at(then);
            go = std::make_shared<std::promise<void>>();
            next->go = go->get_future().share();
            std::lock_guard lock(mutex);
            row = next;
            std::cout << "ok" << std::endl;
        } else if (command == "go") {
            if (go) go->set_value();
            go.reset();
            std::cout << "ok" << std::endl;
        } else if (command == "settled") {
            nlohmann::json seen = nlohmann::json::array();
            if (server) {
                for (const RecordedRequest& one : server->settled_requests()) {
                    seen.push_back({{"method", one.method},
                                    {"target", one.target},
                                    {"host", one.header("host").value_or("")},
                                    {"sid", one.header("x-pq-sid").value_or("")},
                                    {"http2", one.http2},
                                    {"connection", one.connection},
                                    {"answered_early", one.answered_early_at.has_value()},
                                    {"body_bytes", one.body.size()},
                                    {"settled", one.settled}});
                }
            }
            std::cout << seen.dump() << std::endl;
        } else if (command == "end") {
            if (server) server->end_connections();
            std::cout << "ok" << std::endl;
        } else if (command == "quit") {
            break;
        } else {
            std::cout << "unknown: " << command << std::endl;
        }
    }
    if (go) go->set_value();
    server.reset();
    return 0;
}
