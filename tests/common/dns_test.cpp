/*
 * Checks name resolution against the real resolver: a found name is judged by walking the returned
 * address list for a loopback entry, a refused one by the failure it carries.
 */
#include "common/dns.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <future>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

bool has_loopback(const addrinfo* list) {
    for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
        // The family decides which sockaddr type the pointer may be read as, so it is tested
        // before the cast.
        if (ai->ai_family == AF_INET &&
            reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr == htonl(INADDR_LOOPBACK))
            return true;
        if (ai->ai_family == AF_INET6 &&
            IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr))
            return true;
    }
    return false;
}

TEST(Dns, NamesResolveAndUnknownOnesDoNot) {
    auto local = common::dns::lookup("localhost", 10s);
    ASSERT_TRUE(local);
    EXPECT_TRUE(has_loopback(local->get()));
    // The invalid top-level domain is reserved, so no public DNS server should make this name
    // resolve.
    EXPECT_FALSE(common::dns::lookup("nothing.invalid", 10s));
    EXPECT_FALSE(common::dns::lookup("", 10s));
}

TEST(Dns, AFailureSaysWhy) {
    using Why = common::dns::Failure::Why;
    auto unknown = common::dns::lookup("nothing.invalid", 10s);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().why, Why::failed);
    EXPECT_FALSE(unknown.error().text.empty()); // the resolver's own words
}

// More lookups at once than the resolver has workers: each is answered on its own.
TEST(Dns, ManyCallersAtOnce) {
    std::vector<std::future<bool>> answers;
    // launch::async starts the lookups without waiting for get(); the default policy could defer
    // them and run them one after another.
    for (int i = 0; i < 16; ++i)
        answers.push_back(std::async(std::launch::async, [] {
            auto found = common::dns::lookup("localhost", 10s);
            return found && has_loopback(found->get());
        }));
    for (auto& a : answers) EXPECT_TRUE(a.get());
}

} // namespace
