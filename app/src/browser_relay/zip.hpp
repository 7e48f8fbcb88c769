#pragma once
// A zip archive of a few small files, stored without compression: what any unzip reads, with no
// packer to run. Entries under one folder, each file's CRC-32 from zlib.
#include <ctime>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace app::browser_relay::zip {

struct Entry {
    std::string_view name; // a bare file name
    std::string_view bytes;
};

// The archive's bytes: the folder's own entry, then `folder`/name of each file in order, dated
// `when` (local time, two-second steps as the format keeps it). Fails past the format's limits
// (65,535 entries: too_many; 4 GiB: too_large).
std::expected<std::string, common::Error> store(std::string_view folder, std::span<const Entry> files, std::time_t when);

} // namespace app::browser_relay::zip
