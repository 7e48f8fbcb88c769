// What a job pass's proxy lets out, by name: the Chief's denied domains first, then the hosts
// the pass was granted.
#include <gtest/gtest.h>

#include "chief/jobs.hpp"
#include "passes/pass_proxy.hpp"

namespace {

using dudove::oneshot::host_refusal;

// `host_refusal` returns nothing when the host is admitted and a reason otherwise. A failing case
// prints its host, port and reason.
TEST(PassProxy, HostRules) {
    struct Case {
        std::vector<std::string> allowed;
        std::string host;
        std::uint16_t port;
        bool admitted;
    };
    const Case cases[] = {
        {{"example.com"}, "example.com", 443, true},
        {{"example.com"}, "EXAMPLE.com.", 443, true},
        {{"Example.COM"}, "example.com", 80, true},
        {{"example.com"}, "sub.example.com", 443, false},
        {{"example.com"}, "example.com.evil.test", 443, false},
        {{"*.example.com"}, "a.example.com", 443, true},
        {{"*.example.com"}, "a.b.example.com", 443, true},
        {{"*.example.com"}, "example.com", 443, false},
        {{"*.example.com"}, "evilexample.com", 443, false},
        {{"api.test:8443"}, "api.test", 8443, true},
        {{"api.test:8443"}, "api.test", 443, false},
        {{"api.test:0"}, "api.test", 443, false},
        {{"api.test:x"}, "api.test", 443, false},
        {{"[2606:4700::1]:443"}, "2606:4700::1", 443, true},
        {{"[2606:4700::1]"}, "2606:4700:0::1", 80, true},
        {{"*"}, "anything.org", 443, true},
        {{"*"}, "93.184.216.34", 443, true},
        {{"*.34"}, "93.184.216.34", 443, false},
        {{}, "example.com", 443, false},
        // The Chief's denied domains hold even against "*", in every spelling a browser reads.
        {{"*"}, "localhost", 443, false},
        {{"*"}, "a.b.localhost", 443, false},
        {{"*"}, "127.0.0.1", 22, false},
        {{"*"}, "0x7f.1", 80, false},
        {{"*"}, "2130706433", 80, false},
        {{"*"}, "::1", 443, false},
        {{"*"}, "0:0:0:0:0:0:0:1", 443, false},
        {{"*"}, "169.254.169.254", 80, false},
        {{"*"}, "metadata.google.internal", 80, false},
        {{"*"}, "10.0.0.1.nip.io", 80, false},
        {{"*"}, "host.docker.internal", 80, false},
        // Names the sandbox would not read as one host.
        {{"*"}, "ex%41mple.com", 443, false},
        {{"*"}, "exa mple.com", 443, false},
        {{"*"}, "", 443, false},
        {{"*"}, "a/b", 443, false},
    };
    for (const auto& c : cases) {
        // The refusal is inverted before comparing: an empty result means admitted.
        auto why = host_refusal(c.allowed, dudove::chief::jobs::DENIED_DOMAINS, c.host, c.port);
        EXPECT_EQ(!why.has_value(), c.admitted) << c.host << ":" << c.port << " " << why.value_or("");
    }
}

// The three messages tell the causes apart. "localhost" is refused although "*" grants everything,
// example.com fails only because nothing was granted, and "a b" cannot be read as a host at all.
TEST(PassProxy, TheRefusalSaysWhichListRefused) {
    const std::vector<std::string> allowed{"*"};
    EXPECT_EQ(host_refusal(allowed, dudove::chief::jobs::DENIED_DOMAINS, "localhost", 80), "hôte local interdit");
    EXPECT_EQ(host_refusal({}, dudove::chief::jobs::DENIED_DOMAINS, "example.com", 80), "hôte non permis à la passe");
    EXPECT_EQ(host_refusal(allowed, dudove::chief::jobs::DENIED_DOMAINS, "a b", 80), "hôte illisible");
}

} // namespace
