#pragma once
// Name lookups with a time limit. getaddrinfo cannot be interrupted, so lookups run on a few
// owned worker threads; a caller that stops waiting leaves its lookup to finish there. The C
// library's own asynchronous resolver is not used: its threads are made behind the back of the
// thread sanitizer, which then crashes in them.
#include <netdb.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace common::dns {

struct FreeAddrinfo {
    void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};
using Addresses = std::unique_ptr<addrinfo, FreeAddrinfo>;

// The stream addresses of `host` (IPv4 and IPv6), or nothing when it does not resolve within
// `limit`.
std::optional<Addresses> lookup(const std::string& host, std::chrono::milliseconds limit);

} // namespace common::dns
