// How tests reach local servers with the product's own host names: a transfer tweak for the HTTP
// client and a connection tweak for the WebSocket client that only test code builds. It sends the
// connections for chosen host names to 127.0.0.1 and a chosen port (the URL, the Host header and
// TLS verification keep the real name), trusts only the test CA, and can make every HTTP name
// lookup fail. The product has no switch for any of this.
//
// Build it completely before a client uses it; it is read from the transfer engine's thread and
// from the runtime's workers.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/http_client.h"
#include "net/websocket.h"

namespace tavro::testing {

class LocalServices final : public net::TransferTweak, public net::WsTweak {
public:
    explicit LocalServices(std::string ca_pem) : ca_pem_(std::move(ca_pem)) {}
    ~LocalServices() override {
        if (connect_to_ != nullptr) curl_slist_free_all(connect_to_);
    }
    LocalServices(const LocalServices&) = delete;
    LocalServices& operator=(const LocalServices&) = delete;

    // Connections to `host` on port 443 go to 127.0.0.1:`port`.
    LocalServices& route(const std::string& host, std::uint16_t port) {
        const std::string entry = host + ":443:127.0.0.1:" + std::to_string(port);
        connect_to_ = curl_slist_append(connect_to_, entry.c_str());
        routes_[host] = port;
        return *this;
    }

    // Every name lookup fails, as with a resolver that cannot answer.
    LocalServices& fail_name_lookups() {
        fail_lookups_ = true;
        return *this;
    }

    void apply(CURL* easy) const override {
        curl_blob ca{const_cast<char*>(ca_pem_.data()), ca_pem_.size(), CURL_BLOB_COPY};
        curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &ca);
        curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
        if (connect_to_ != nullptr) curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connect_to_);
        if (fail_lookups_) {
            curl_easy_setopt(easy, CURLOPT_RESOLVER_START_FUNCTION, &refuse_lookup);
        }
    }

    std::optional<std::pair<std::string, std::uint16_t>> connect_to(
        std::string_view host, std::uint16_t port) const override {
        const auto found = routes_.find(std::string(host));
        if (port != 443 || found == routes_.end()) return std::nullopt;
        return std::make_pair(std::string("127.0.0.1"), found->second);
    }

    std::optional<std::string> trusted_roots_pem() const override { return ca_pem_; }

private:
    static int refuse_lookup(void*, void*, void*) { return 1; }

    std::string ca_pem_;
    curl_slist* connect_to_ = nullptr;
    std::map<std::string, std::uint16_t> routes_;
    bool fail_lookups_ = false;
};

}  // namespace tavro::testing
