#pragma once
// The Chief's list files (one JSON array per kind of record in the daemon home) and the host
// checks shared with the network-refusal reader.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace dudove::chief::mail {

// Without resolving: a public-looking domain name, neither local nor private, not an address,
// not a wildcard-DNS name that leads back to this machine.
bool host_syntax_ok(std::string_view host);

// Whether an IPv4 or IPv6 address (text) lies outside every local, private, shared, documentation,
// multicast and reserved range; an IPv4-mapped or 6to4 address is judged by its IPv4 address.
bool public_ip(std::string_view address);

// host_syntax_ok, and every address the name resolves to is public. A name that does not resolve,
// or not within `limit`, is refused.
bool host_ok(std::string_view host, std::chrono::milliseconds limit = std::chrono::seconds(3));

// The judge of a host before it joins the executor's list: host_ok, or a stand-in where names
// cannot be resolved.
using HostCheck = std::function<bool(std::string_view)>;

// Held from the read to the write of every change to every list file, the Chief's action board
// and the leads' boards included, so that no two changes interleave.
extern std::mutex LOCK;

// The array stored at `path`; a missing file is the empty list. Otherwise "{path} illisible :
// {why}", the path quoted. Never changes the file.
std::expected<common::json::Json, std::string> read_array(const std::filesystem::path& path);
// The same wording for a record of the array that does not read.
std::string unreadable(const std::filesystem::path& path, std::string_view why);
// The whole list, pretty, through the private atomic writer; its error text unchanged.
std::expected<void, std::string> write_list(const std::filesystem::path& path, const common::json::Ordered& list);

} // namespace dudove::chief::mail
