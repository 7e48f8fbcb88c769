#pragma once
// Name lookups with a time limit. getaddrinfo cannot be interrupted, so lookups run on a few
// owned worker threads; a caller that stops waiting leaves its lookup to finish there. The C
// library's own asynchronous resolver is not used: its threads are made behind the back of the
// thread sanitizer, which then crashes in them.
#include <netdb.h>

#include <chrono>
#include <expected>
#include <memory>
#include <string>

namespace common::dns {

struct FreeAddrinfo {
    void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};
using Addresses = std::unique_ptr<addrinfo, FreeAddrinfo>;

// Why a name gave no address.
struct Failure {
    enum class Why {
        no_worker, // no thread could be started for the lookup: `text` is why
        timed_out, // no answer within the limit: `text` is empty
        failed,    // the resolver's answer: `text` is its own
    };
    Why why;
    std::string text;
};

// The stream addresses of `host` (IPv4 and IPv6), or why there are none within `limit`.
std::expected<Addresses, Failure> lookup(const std::string& host, std::chrono::milliseconds limit);

} // namespace common::dns
