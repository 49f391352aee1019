// A certificate authority made at run time for one test: its root certificate, and server
// certificates it issues for given host names and addresses. Nothing is kept on disk unless a test
// writes it there.
//
// Keys are EC P-256 (quick to make); certificates are X.509 v3, valid from an hour ago for a day.
// A failure of OpenSSL throws std::runtime_error, which GoogleTest reports as the test's failure: a
// test cannot go on without its CA.
#pragma once

#include <string>
#include <vector>

namespace tavro::testing {

struct TestCertificate {
    std::string certificate_pem;  // the leaf alone
    std::string key_pem;
};

class TestCa {
public:
    TestCa();
    ~TestCa();
    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;

    // The root certificate, for a client's trust store.
    [[nodiscard]] const std::string& root_pem() const { return root_pem_; }

    // A server certificate for these DNS names and IP addresses, signed by this CA.
    [[nodiscard]] TestCertificate issue(const std::vector<std::string>& dns_names,
                                        const std::vector<std::string>& ip_addresses = {}) const;

    // A server certificate for these names that signs itself: no client that trusts only this CA
    // (or the system's store) accepts it.
    [[nodiscard]] static TestCertificate self_signed(const std::vector<std::string>& dns_names);

private:
    struct Keys;
    Keys* keys_;
    std::string root_pem_;
};

}  // namespace tavro::testing
