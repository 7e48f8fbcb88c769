/*
 * Finds a named zone in the system's folders, turns its TZif bytes into a Zone and answers UTC
 * offsets from it. `of_home` hands the setting to `resolve`, which goes through `load` and
 * `load_from` down to `parse_tzif`. Errors travel back up as values until `resolve` turns them
 * into a warning and the machine's zone. Parsing moves one shared Reader through the bytes, so
 * `header` and `read_block` must run in file order. `offset_s` and `rule_day` repeat few checks:
 * they lean on the ranges and type indexes verified during parsing.
 */
#include "store/owner_tz.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/file.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "store/prefs.hpp"

namespace dudove::proactive::owner_tz {

namespace {

constexpr std::size_t MAX_FILE = 1'048'576;
// Bounds the calls to readdir for one folder. An entry past this point is missed by the listing,
// and `load_from` then still tries the exact path.
constexpr std::size_t MAX_LISTED = 4096;
constexpr std::string_view TRUNCATED = "TZif tronqué";

// A zone file whose bytes are not a TZif zone.
std::unexpected<Error> fail(std::string_view text) { return std::unexpected(Error::unreadable(std::string(text))); }

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Reads big-endian two's complement, e.g. FF FF F1 F0 gives -3600. `b` must hold 1 to 8 bytes: an
// empty one would make the shift by `bits - 1` invalid.
std::int64_t be_signed(std::string_view b) {
    std::uint64_t v = 0;
    for (unsigned char c : b) v = (v << 8) | c;
    const unsigned bits = static_cast<unsigned>(b.size()) * 8;
    // Eight bytes already fill the word, and shifting by 64 would be undefined, hence the `bits <
    // 64` test.
    if (bits < 64 && (v >> (bits - 1)) != 0) v |= ~std::uint64_t{0} << bits; // sign-extend
    return static_cast<std::int64_t>(v);
}

// stat follows symbolic links, so a link to a regular file counts; any stat failure reads as "no".
bool regular_file_at(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The first entry of `dir`, in listing order, equal to `part` up to ASCII case.
std::optional<std::string> find_entry(const fs::path& dir, std::string_view part) {
    // The deleter closes the folder on every return path. A folder that cannot be opened gives the
    // same answer as one without the entry.
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(dir.c_str()), ::closedir);
    if (!listing) return std::nullopt;
    for (std::size_t seen = 0; seen < MAX_LISTED; ++seen) {
        // readdir returns null both at the end and on an error; only an errno cleared beforehand
        // tells them apart.
        errno = 0;
        const dirent* entry = ::readdir(listing.get());
        if (!entry) {
            // A failed read is tried again, and still counts towards MAX_LISTED, so a lasting
            // error cannot loop forever.
            if (errno != 0) continue;
            return std::nullopt;
        }
        const std::string_view found(entry->d_name);
        if (common::text::is_valid_utf8(found) && common::text::ascii_iequals(found, part)) return std::string(found);
    }
    return std::nullopt;
}

// Resolves one folder level per part of the name and returns the spelling found on disk:
// "europe/paris" gives "Europe/Paris". The first match at a level is final; no other candidate is
// tried if a deeper part is missing.
std::optional<std::string> walk_ignoring_case(const fs::path& folder, std::string_view name) {
    fs::path at = folder;
    std::string found;
    for (std::string_view part : common::text::split(name, '/')) {
        const std::optional<std::string> entry = find_entry(at, part);
        if (!entry) return std::nullopt;
        at /= *entry;
        if (!found.empty()) found += '/';
        found += *entry;
    }
    if (!regular_file_at(at)) return std::nullopt;
    return found;
}

// Only the size overrun gets its own error kind; other read failures become "unreadable" with the
// errno text.
std::expected<std::string, Error> read_limited(const fs::path& path) {
    auto bytes = common::file::read(path, {.max_bytes = MAX_FILE});
    if (!bytes && bytes.error() == EFBIG) return std::unexpected(Error::too_large("fichier trop gros"));
    if (!bytes) return std::unexpected(Error::unreadable(common::errno_text(bytes.error())));
    return std::move(*bytes);
}

// One data block: transitions of `time_size` bytes, their types, the types' offsets; the rest
// is skipped but must lie within the file.
std::expected<void, Error> read_block(Reader& r, const TzifHeader& h, unsigned time_size, Zone& zone) {
    zone.transitions.clear();
    zone.transition_types.clear();
    zone.offsets.clear();
    zone.transitions.reserve(h.timecnt);
    // The file stores all times first, then one type index per time, then the type records, so
    // these three loops cannot be reordered.
    for (std::uint32_t i = 0; i < h.timecnt; ++i) {
        const auto t = r.take(time_size);
        if (!t) return fail(TRUNCATED);
        zone.transitions.push_back(be_signed(*t));
    }
    const auto types = r.take(h.timecnt);
    if (!types) return fail(TRUNCATED);
    for (unsigned char t : *types) {
        // This check lets `offset_s` index `offsets` with any stored transition type.
        if (t >= h.typecnt) return fail("TZif : type de transition invalide");
        zone.transition_types.push_back(t);
    }
    for (std::uint32_t i = 0; i < h.typecnt; ++i) {
        // A record is a 4-byte offset, a daylight flag and an abbreviation index; only the offset
        // is kept.
        const auto record = r.take(6);
        if (!record) return fail(TRUNCATED);
        zone.offsets.push_back(be_signed(record->substr(0, 4)));
    }
    // A leap record is one time plus a 4-byte correction. The sum is done in 64 bits because these
    // counts come straight from the file and could overflow 32.
    const std::uint64_t rest = std::uint64_t{h.charcnt} + std::uint64_t{h.leapcnt} * (time_size + 4) +
                               std::uint64_t{h.isstdcnt} + std::uint64_t{h.isutcnt};
    if (!r.take(rest)) return fail(TRUNCATED);
    return {};
}

// A cursor over a POSIX TZ text.
struct P {
    // A failed method may leave `pos` part-way through the text, so `parse_posix` gives up at the
    // first failure instead of trying another reading.
    std::string_view s;
    std::size_t pos = 0;

    bool at_end() const { return pos >= s.size(); }
    bool eat(char c) {
        if (at_end() || s[pos] != c) return false;
        ++pos;
        return true;
    }
    // Accepts a quoted name such as "<+03>", whose content is not examined, or at least three
    // letters. In "CET-1" it stops at the minus sign, where the offset begins.
    bool name() {
        if (eat('<')) {
            const std::size_t close = s.find('>', pos);
            if (close == std::string_view::npos) return false;
            pos = close + 1;
            return true;
        }
        const std::size_t start = pos;
        while (!at_end() && ascii_letter(s[pos])) ++pos;
        return pos - start >= 3;
    }
    // Reads up to five digits so that a fifth one is noticed and refused; the number has one to
    // four digits and is never negative.
    std::optional<std::int64_t> num() {
        const std::size_t start = pos;
        std::int64_t n = 0;
        while (!at_end() && ascii_digit(s[pos]) && pos - start < 5) n = n * 10 + (s[pos++] - '0');
        const std::size_t len = pos - start;
        if (len == 0 || len > 4) return std::nullopt;
        return n;
    }
    // The sign covers the whole value, not just the hours: "-3:30" gives -(10800 + 1800) = -12600.
    // Minutes and seconds are optional.
    std::optional<std::int64_t> hms() {
        std::int64_t sign = 1;
        if (eat('-')) sign = -1;
        else eat('+');
        const auto h = num();
        if (!h) return std::nullopt;
        std::int64_t value = *h * 3600;
        if (eat(':')) {
            const auto m = num();
            if (!m) return std::nullopt;
            value += *m * 60;
            if (eat(':')) {
                const auto sec = num();
                if (!sec) return std::nullopt;
                value += *sec;
            }
        }
        return sign * value;
    }
    // Reads a date and its optional time: "M10.5.0/3" gives month 10, week 5, Sunday and 10800
    // seconds. The time goes through `hms`, so it may be negative or exceed a day.
    std::optional<std::pair<RuleDate, std::int64_t>> date_time() {
        RuleDate date;
        if (eat('M')) {
            const auto m = num();
            if (!m || !eat('.')) return std::nullopt;
            const auto w = num();
            if (!w || !eat('.')) return std::nullopt;
            const auto d = num();
            if (!d || *m < 1 || *m > 12 || *w < 1 || *w > 5 || *d > 6) return std::nullopt;
            date = MonthWeekDay{static_cast<std::uint32_t>(*m), static_cast<std::uint32_t>(*w),
                                static_cast<std::uint32_t>(*d)};
        } else if (eat('J')) {
            const auto n = num();
            if (!n || *n < 1 || *n > 365) return std::nullopt;
            date = Julian{static_cast<std::uint32_t>(*n)};
        } else {
            const auto n = num();
            if (!n || *n > 365) return std::nullopt;
            date = ZeroBased{static_cast<std::uint32_t>(*n)};
        }
        // POSIX sets the change at 02:00 when the text names no time.
        std::int64_t time = 7200;
        if (eat('/')) {
            const auto t = hms();
            if (!t) return std::nullopt;
            time = *t;
        }
        return std::pair{date, time};
    }
};

} // namespace

// `pos` never passes the end, so the subtraction cannot wrap, whereas `pos + n` could overflow for
// a huge `n`. A refused take leaves the cursor in place; the result is a view into `bytes` and
// lives only as long as they do.
std::optional<std::string_view> Reader::take(std::uint64_t n) {
    if (n > bytes.size() - pos) return std::nullopt;
    const std::string_view out = bytes.substr(pos, static_cast<std::size_t>(n));
    pos += static_cast<std::size_t>(n);
    return out;
}

std::optional<std::uint32_t> Reader::u32() {
    const auto b = take(4);
    if (!b) return std::nullopt;
    // The cast drops the sign extension: FF FF FF FF comes back as -1 and becomes 4294967295.
    return static_cast<std::uint32_t>(be_signed(*b)) ;
}

// No dot is allowed, so ".." cannot be a part of the path. A leading slash is refused because
// joining an absolute path to a folder would discard the folder.
bool valid_name(std::string_view name) {
    if (name.empty() || name.size() > 64 || name.front() == '/' || name.back() == '/') return false;
    if (name.find("//") != std::string_view::npos) return false;
    return std::ranges::all_of(name, [](char c) {
        return ascii_letter(c) || ascii_digit(c) || c == '+' || c == '-' || c == '_' || c == '/';
    });
}

std::expected<TzifHeader, Error> header(Reader& r) {
    const auto magic = r.take(4);
    if (!magic) return fail(TRUNCATED);
    if (*magic != "TZif") return fail("TZif : signature absente");
    const auto version = r.take(1);
    if (!version || !r.take(15)) return fail(TRUNCATED);
    TzifHeader h;
    h.version = (*version)[0];
    // The list follows the order of the counts in the file, which is not the usual order of their
    // data; reordering it would swap the counts silently.
    for (std::uint32_t* field : {&h.isutcnt, &h.isstdcnt, &h.leapcnt, &h.timecnt, &h.typecnt, &h.charcnt}) {
        const auto v = r.u32();
        if (!v) return fail(TRUNCATED);
        *field = *v;
    }
    // At least one type guarantees that `offsets[0]` exists, and a one-byte index cannot reach
    // past 256 types. The cap on `timecnt` also bounds the memory reserved in `read_block`.
    if (h.typecnt < 1 || h.typecnt > 256 || h.timecnt > 100'000) return fail("TZif : en-tête invalide");
    return h;
}

std::expected<Zone, Error> parse_tzif(std::string_view bytes) {
    Reader r{bytes};
    const auto first = header(r);
    if (!first) return std::unexpected(first.error());
    Zone zone;
    if (first->version < '2') {
        if (auto ok = read_block(r, *first, 4, zone); !ok) return std::unexpected(ok.error());
        return zone;
    }

    // Size of the first block with 4-byte times: 5 bytes per transition (time and type), 6 per
    // type, 8 per leap record. With 2 transitions, 2 types and 8 name characters that is 10 + 12 +
    // 8 = 30. It is skipped because the second block holds the data with 8-byte times.
    const std::uint64_t v1 = std::uint64_t{first->timecnt} * 5 + std::uint64_t{first->typecnt} * 6 +
                             first->charcnt + std::uint64_t{first->leapcnt} * 8 + first->isstdcnt + first->isutcnt;
    if (!r.take(v1)) return fail(TRUNCATED);
    const auto second = header(r);
    if (!second) return std::unexpected(second.error());
    if (auto ok = read_block(r, *second, 8, zone); !ok) return std::unexpected(ok.error());
    if (second->version < '2') return zone;

    // Footer: "\n<POSIX TZ>\n"; anything else leaves the zone without a rule.
    const std::string_view rest = bytes.substr(r.pos);
    if (rest.empty() || rest[0] != '\n') return zone;
    const std::size_t close = rest.find('\n', 1);
    if (close == std::string_view::npos) return zone;
    const std::string_view footer = rest.substr(1, close - 1);
    // A footer that `parse_posix` refuses does not fail the file: the last transition's offset
    // then holds for all later times.
    if (common::text::is_valid_utf8(footer)) zone.rule = parse_posix(footer);
    return zone;
}

// "CET-1CEST,M3.5.0,M10.5.0/3" gives a standard offset of 3600, a daylight offset of 7200, a start
// at 7200 and an end at 10800 seconds after midnight.
std::optional<TzRule> parse_posix(std::string_view footer) {
    P p{footer};
    if (!p.name()) return std::nullopt;
    const auto std_hms = p.hms();
    if (!std_hms) return std::nullopt;
    // POSIX counts offsets west of UTC as positive, hence the change of sign.
    const std::int64_t std_offset = -*std_hms;
    if (p.at_end()) return Fixed{std_offset};
    if (!p.name()) return std::nullopt;
    if (p.at_end()) return Fixed{std_offset};
    // Without an offset of its own, daylight time is one hour ahead of standard time.
    std::int64_t dst_offset = std_offset + 3600;
    if (!p.eat(',')) {
        const auto dst_hms = p.hms();
        if (!dst_hms) return std::nullopt;
        dst_offset = -*dst_hms;
        if (p.at_end()) return Fixed{std_offset};
        if (!p.eat(',')) return std::nullopt;
    }
    const auto start = p.date_time();
    if (!start || !p.eat(',')) return std::nullopt;
    const auto end = p.date_time();
    if (!end || !p.at_end()) return std::nullopt;
    return Dst{.std_offset = std_offset,
               .dst_offset = dst_offset,
               .start = start->first,
               .end = end->first,
               .start_time = start->second,
               .end_time = end->second};
}

std::int64_t rule_day(std::int64_t year, const RuleDate& date) {
    const std::int64_t jan1 = clock::days_from_civil(year, 1, 1);
    // Day 60 is 1 March in a common year, so from there a leap year needs one more day: J60 in
    // 2024 is 1 January + 60 days, still 1 March.
    if (const auto* j = std::get_if<Julian>(&date))
        return jan1 + j->n - 1 + (clock::is_leap_year(year) && j->n >= 60 ? 1 : 0);
    if (const auto* z = std::get_if<ZeroBased>(&date)) return jan1 + z->n;
    const auto& mwd = std::get<MonthWeekDay>(date);
    const std::int64_t first = clock::days_from_civil(year, mwd.m, 1);
    const std::int64_t next = mwd.m == 12 ? clock::days_from_civil(year + 1, 1, 1) : clock::days_from_civil(year, mwd.m + 1, 1);
    // 1 January 1970 was a Thursday, day 4 counting from Sunday. `floor_mod` keeps the result
    // within 0-6 for earlier dates too.
    const std::int64_t weekday = clock::floor_mod(first + 4, 7);
    // For M10.5.0 in 2025, 1 October is a Wednesday (3), so the first Sunday is the 5th; four
    // weeks later is 2 November, and the loop below steps back to 26 October. `w` must be at least
    // 1, as the subtraction is unsigned.
    std::int64_t day = first + clock::floor_mod(static_cast<std::int64_t>(mwd.d) - weekday, 7) + 7 * (mwd.w - 1);
    while (day >= next) day -= 7;
    return day;
}

std::int64_t Zone::offset_s(std::int64_t utc_ms) const {
    // Rounding down puts -1 ms in second -1; plain division would put it in second 0.
    const std::int64_t t = clock::floor_div(utc_ms, 1000);
    if (!transitions.empty() && (!rule || t < transitions.back())) {
        // Finds the first transition strictly after `t`, so a time equal to a transition already
        // has the new offset. Times before the first transition use type 0.
        const auto after = std::upper_bound(transitions.begin(), transitions.end(), t);
        if (after == transitions.begin()) return offsets.at(0);
        return offsets.at(transition_types[static_cast<std::size_t>(after - transitions.begin() - 1)]);
    }
    if (!rule) return offsets.empty() ? 0 : offsets[0];
    if (const auto* fixed = std::get_if<Fixed>(&*rule)) return fixed->std_offset;
    const Dst& dst = std::get<Dst>(*rule);
    // The rule's dates are local, so the year is too: at +3600, 23:30 UTC on 31 December already
    // belongs to the next year.
    const std::int64_t year = clock::civil_from_days(clock::floor_div(t + dst.std_offset, 86'400)).year;
    // Each change is brought to UTC with the offset in force just before it. With the CET rule
    // above, 2024 gives 31 March 01:00 and 27 October 01:00.
    const std::int64_t start = rule_day(year, dst.start) * 86'400 + dst.start_time - dst.std_offset;
    const std::int64_t end = rule_day(year, dst.end) * 86'400 + dst.end_time - dst.dst_offset;
    // When daylight time spans the new year, as in the southern hemisphere, `end` comes before
    // `start` and standard time lies between them. The next test handles the opposite order.
    if (start > t && t >= end) return dst.std_offset;
    if (start < end && (t < start || t >= end)) return dst.std_offset;
    return dst.dst_offset;
}

std::expected<Zone, Error> load(std::string_view name) {
    std::vector<fs::path> folders;
    // TZDIR comes first but does not replace the system folders: a zone missing there is still
    // looked up in them.
    if (const char* dir = std::getenv("TZDIR"); dir && *dir) folders.emplace_back(dir);
    for (const char* dir : {"/usr/share/zoneinfo", "/var/db/timezone/zoneinfo", "/usr/lib/zoneinfo", "/usr/share/lib/zoneinfo"})
        folders.emplace_back(dir);
    return load_from(folders, name);
}

// The first folder holding the name decides: if its file cannot be read or parsed, the error is
// returned and later folders are not tried.
std::expected<Zone, Error> load_from(const std::vector<fs::path>& folders, std::string_view name) {
    if (!valid_name(name)) return std::unexpected(Error::invalid("owner_tz : nom de fuseau invalide"));
    for (const fs::path& folder : folders) {
        std::optional<std::string> found = walk_ignoring_case(folder, name);
        // The exact path can still exist when the listing gave nothing, for example in a folder
        // that can be traversed but not listed.
        if (!found && regular_file_at(folder / std::string(name))) found = std::string(name);
        if (!found) continue;
        if (*found != name)
            common::log::info("fuseau trouvé sans tenir compte de la casse", {{"asked", name}, {"found", *found}});
        const auto bytes = read_limited(folder / *found);
        if (!bytes)
            return std::unexpected(
                Error{bytes.error().kind, fmt::format("owner_tz : lecture de {} : {}", *found, bytes.error().text)});
        auto zone = parse_tzif(*bytes);
        if (!zone) return std::unexpected(zone.error());
        // Keeps the spelling found on disk, which may differ in case from the name asked for.
        zone->name = *found;
        return zone;
    }
    return std::unexpected(Error::not_found(fmt::format("owner_tz : fuseau {} introuvable sur cette machine", name)));
}

// An absent or blank name means the machine's zone by choice and logs nothing; only a name that
// fails to load gives a warning.
clock::SharedTz resolve(std::optional<std::string_view> name) {
    if (!name) return clock::Local::shared();
    const std::string_view trimmed = common::text::trim(*name);
    if (trimmed.empty()) return clock::Local::shared();
    auto zone = load(trimmed);
    if (!zone) {
        common::log::warn("fuseau du propriétaire inutilisable — heure de la machine", {{"error", zone.error().text}});
        return clock::Local::shared();
    }
    common::log::debug("fuseau du propriétaire chargé", {{"tz", trimmed}});
    return std::make_shared<const Zone>(std::move(*zone));
}

clock::SharedTz of_home(const home::Home& home) {
    // The string must stay alive during the call below, since `resolve` receives only a view of
    // it.
    const std::optional<std::string> name = prefs::load(home).owner_tz;
    return resolve(name ? std::optional<std::string_view>(*name) : std::nullopt);
}

} // namespace dudove::proactive::owner_tz
