#pragma once
// Absolute URLs parsed as browsers parse them (the WHATWG URL Standard): the same host a browser
// would reach, so that a check on the host cannot be passed by a spelling the browser reads
// otherwise ("0x7f.1" is 127.0.0.1, "EXAMPLE.com." is example.com., "ｅｘａｍｐｌｅ.com" is
// example.com).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace common::url {

enum class HostKind {
    Domain, // an ASCII domain name, international names in punycode
    Ipv4,
    Ipv6,   // serialised in brackets
    Opaque, // the host of a scheme browsers do not know, percent-encoded
    Empty,  // "file:///x", "foo://"
};

struct Url {
    std::string scheme; // lower case, without ":"
    std::string username, password;
    std::optional<std::string> host; // serialised; none for "mailto:x" or "foo:/x"
    HostKind host_kind = HostKind::Empty;
    std::optional<std::uint16_t> port; // none when absent or the scheme's default
    std::vector<std::string> path;     // segments, when the path is not opaque
    std::optional<std::string> opaque_path;
    std::optional<std::string> query, fragment; // without "?" and "#"

    bool special() const;
    // scheme://host[:port] for http, https, ws, wss and ftp (no default port), the inner URL's
    // for "blob:", "null" otherwise.
    std::string origin() const;
    std::string href() const;
};

// An absolute URL; a relative one, or one a browser refuses, fails.
std::expected<Url, Error> parse(std::string_view input);

// The port a special scheme implies; none for the others and for "file".
std::optional<std::uint16_t> default_port(std::string_view scheme);

// Every "%XX" of two hexadecimal digits as its byte; anything else as it is.
std::string percent_decode(std::string_view in);

// An application/x-www-form-urlencoded value: a space as "+", letters, digits and "*-._" as they
// are, every other byte "%XX".
std::string form_value(std::string_view text);

} // namespace common::url
