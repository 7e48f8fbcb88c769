#include "browser_relay/zip.hpp"

#include <zlib.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace app::browser_relay::zip {

namespace {

constexpr std::uint32_t LOCAL = 0x04034b50, CENTRAL = 0x02014b50, END = 0x06054b50;
constexpr std::uint16_t VERSION = 20;            // 2.0: folders
constexpr std::uint16_t MADE_BY_UNIX = 3 << 8 | VERSION;

void put16(std::string& out, std::uint16_t v) {
    out += static_cast<char>(v & 0xff);
    out += static_cast<char>(v >> 8);
}

void put32(std::string& out, std::uint32_t v) {
    put16(out, static_cast<std::uint16_t>(v & 0xffff));
    put16(out, static_cast<std::uint16_t>(v >> 16));
}

struct Dos {
    std::uint16_t time = 0, date = 0x21; // 1980-01-01, the format's first day
};

Dos dos_of(std::time_t when) {
    std::tm tm{};
    if (!::localtime_r(&when, &tm) || tm.tm_year < 80) return {};
    return {static_cast<std::uint16_t>(tm.tm_hour << 11 | tm.tm_min << 5 | tm.tm_sec / 2),
            static_cast<std::uint16_t>((tm.tm_year - 80) << 9 | (tm.tm_mon + 1) << 5 | tm.tm_mday)};
}

struct Written {
    std::string name;
    std::uint32_t crc = 0, size = 0, offset = 0, mode = 0;
};

// The fields a local header and its central record both carry, in the same order.
void put_shared(std::string& out, const Written& w, const Dos& dos) {
    put16(out, VERSION);
    put16(out, 0); // flags
    put16(out, 0); // stored
    put16(out, dos.time);
    put16(out, dos.date);
    put32(out, w.crc);
    put32(out, w.size); // compressed
    put32(out, w.size);
    put16(out, static_cast<std::uint16_t>(w.name.size()));
    put16(out, 0); // extra
}

} // namespace

std::expected<std::string, common::Error> store(std::string_view folder, std::span<const Entry> files, std::time_t when) {
    if (files.size() + 1 > std::numeric_limits<std::uint16_t>::max()) return std::unexpected(common::Error::too_many("too many files for a zip"));
    const Dos dos = dos_of(when);
    std::string out;
    std::vector<Written> written;
    auto add = [&](std::string name, std::string_view bytes, std::uint32_t mode) -> bool {
        if (bytes.size() > std::numeric_limits<std::uint32_t>::max() || out.size() > std::numeric_limits<std::uint32_t>::max() ||
            name.size() > std::numeric_limits<std::uint16_t>::max())
            return false;
        Written w{.name = std::move(name),
                  .crc = static_cast<std::uint32_t>(::crc32_z(0, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size())),
                  .size = static_cast<std::uint32_t>(bytes.size()), .offset = static_cast<std::uint32_t>(out.size()), .mode = mode};
        put32(out, LOCAL);
        put_shared(out, w, dos);
        out += w.name;
        out += bytes;
        written.push_back(std::move(w));
        return true;
    };
    const std::string top = std::string(folder) + "/";
    bool fits = add(top, {}, 040755);
    for (const Entry& f : files) fits = fits && add(top + std::string(f.name), f.bytes, 0100644);
    if (!fits) return std::unexpected(common::Error::too_large("too large for a zip"));
    const std::size_t central = out.size();
    for (const Written& w : written) {
        put32(out, CENTRAL);
        put16(out, MADE_BY_UNIX);
        put_shared(out, w, dos);
        put16(out, 0); // comment
        put16(out, 0); // disk
        put16(out, 0); // internal attributes
        // Unix mode above, MS-DOS folder bit below.
        put32(out, w.mode << 16 | ((w.mode & 040000) ? 0x10u : 0u));
        put32(out, w.offset);
        out += w.name;
    }
    if (out.size() > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(common::Error::too_large("too large for a zip"));
    const auto central_size = static_cast<std::uint32_t>(out.size() - central);
    put32(out, END);
    put16(out, 0);
    put16(out, 0);
    put16(out, static_cast<std::uint16_t>(written.size()));
    put16(out, static_cast<std::uint16_t>(written.size()));
    put32(out, central_size);
    put32(out, static_cast<std::uint32_t>(central));
    put16(out, 0); // comment
    return out;
}

} // namespace app::browser_relay::zip
