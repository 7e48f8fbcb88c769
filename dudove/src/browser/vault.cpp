/*
 * Keeps each site's cookies in memory and, sealed with AES-256-GCM, in vault.bin. load_or_create
 * is the way to obtain a Vault: it reads the key, then the marks, then the sealed copies. accept
 * filters an incoming copy, writes its mark, persists the new map and only then swaps it into
 * site_copies_ through replace_copies. wipe and remove_site go the other way round: memory first,
 * then a new key, then the file. mask hides the stored values in a text, using a candidate list
 * that replace_copies drops whenever the copies change.
 */
#include "browser/vault.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <set>
#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/home.hpp"
#include "browser/files.hpp"
#include "browser/site.hpp"
#include "common/crypto.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace dudove::browser {

namespace {

using common::Error;
using common::secret::Wiped;
namespace log = common::log;

// accept stops reading at this count, so 620 acceptable cookies give 500 kept and 120 dropped.
constexpr std::size_t MAX_KEPT = 500;
// Counted in Unicode scalars, not bytes. mask leaves shorter values alone, since hiding a value
// such as "1" or "fr" would blank ordinary words.
constexpr std::size_t MIN_MASKED = 8;
constexpr std::string_view MASK = "[cookie masqué]";

VaultError store(std::string cause) { return {VaultError::Kind::Store, std::move(cause)}; }

void wipe_cookies(std::vector<PlainCookie>& cookies) {
    for (auto& c : cookies) common::secret::wipe(c.value);
}

void wipe_copies(std::map<std::string, SiteCopy>& copies) {
    for (auto& [site, copy] : copies) wipe_cookies(copy.cookies);
}

// Zeroes every string of a parsed document when it goes.
struct WipeJson {
    common::json::Json& json;
    ~WipeJson() { wipe(json); }
    static void wipe(common::json::Json& j) {
        if (j.is_string()) {
            common::secret::wipe(j.get_ref<std::string&>());
        } else if (j.is_structured()) {
            for (auto& child : j) wipe(child);
        }
    }
};

// All or nothing: one site with a missing time, a cookies field that is not an array, or a cookie
// that plain_cookie_of rejects gives nullopt for the whole document. load_or_create then starts
// empty rather than with part of the sites.
std::optional<std::map<std::string, SiteCopy>> vault_data_of(const common::json::Json& data) {
    if (!data.is_object()) return std::nullopt;
    auto sites = data.find("sites");
    if (sites == data.end() || !sites->is_object()) return std::nullopt;
    std::map<std::string, SiteCopy> out;
    for (const auto& [site, copy] : sites->items()) {
        auto issued = common::json::get_int(copy, "issued_ms");
        auto received = common::json::get_int(copy, "received_ms");
        auto cookies = copy.is_object() ? copy.find("cookies") : copy.end();
        if (!issued || !received || cookies == copy.end() || !cookies->is_array()) return std::nullopt;
        SiteCopy c{*issued, *received, {}};
        for (const auto& cookie : *cookies) {
            auto plain = plain_cookie_of(cookie);
            if (!plain) {
                wipe_cookies(c.cookies);
                wipe_copies(out);
                return std::nullopt;
            }
            c.cookies.push_back(std::move(*plain));
        }
        out.emplace(site, std::move(c));
    }
    return out;
}

// The form a cookie value takes once percent-decoded, for mask to look for as well. For "a+b%41&x"
// the plus becomes %2B, the cut at "&" leaves "a%2Bb%41", and decoding gives "a+bA". A "%" without
// two hex digits after it is copied as it stands.
std::string percent_decoded_form_value(std::string_view value) {
    // "+" stays a plus sign, and only what precedes a first "&" counts.
    std::string escaped;
    for (char c : value) escaped += c == '+' ? std::string_view("%2B") : std::string_view(&c, 1);
    std::string_view pair = escaped;
    pair = pair.substr(0, pair.find('&'));
    std::string bytes;
    for (std::size_t i = 0; i < pair.size(); ++i) {
        auto hex = [](char h) -> int {
            if (h >= '0' && h <= '9') return h - '0';
            if (h >= 'a' && h <= 'f') return h - 'a' + 10;
            if (h >= 'A' && h <= 'F') return h - 'A' + 10;
            return -1;
        };
        if (pair[i] == '%' && i + 2 < pair.size() && hex(pair[i + 1]) >= 0 && hex(pair[i + 2]) >= 0) {
            bytes.push_back(static_cast<char>(hex(pair[i + 1]) * 16 + hex(pair[i + 2])));
            i += 2;
        } else {
            bytes.push_back(pair[i]);
        }
    }
    std::string out = common::text::utf8_lossy(bytes);
    common::secret::wipe(bytes);
    common::secret::wipe(escaped);
    return out;
}

Wiped wiped_of(std::string& text) {
    Wiped w(text.data(), text.size());
    common::secret::wipe(text);
    return w;
}

} // namespace

CdpCookie from_plain(const PlainCookie& c) {
    CdpCookie out;
    out.name = c.name;
    out.value = c.value;
    out.path = c.path;
    out.secure = c.secure;
    out.http_only = c.http_only;
    // A host-only cookie is handed over by URL and without a domain, because DevTools makes a
    // domain cookie as soon as a domain is given. The dots are stripped since a URL host cannot
    // begin with one.
    if (c.host_only) {
        std::string_view host = c.domain;
        while (host.starts_with('.')) host.remove_prefix(1);
        out.url = fmt::format("https://{}/", host);
    } else {
        out.domain = c.domain;
    }
    if (c.same_site == "lax") out.same_site = "Lax";
    else if (c.same_site == "strict") out.same_site = "Strict";
    else if (c.same_site == "no_restriction") out.same_site = "None";
    if (!c.session && c.expiration_date) out.expires = *c.expiration_date;
    return out;
}

std::string VaultError::text() const {
    switch (kind) {
    case Kind::Stale: return "copie plus ancienne que celle gardée";
    case Kind::Refused: return fmt::format("copie refusée : {}", detail);
    case Kind::Store: break;
    }
    return fmt::format("coffre : {}", detail);
}

// The kind decides the class of error: conflict for a stale copy, invalid for a refused one, io
// when the store itself failed.
common::Error VaultError::error() const {
    switch (kind) {
    case Kind::Stale: return Error::conflict(text());
    case Kind::Refused: return Error::invalid(text());
    case Kind::Store: break;
    }
    return Error::io(text());
}

Vault::~Vault() { wipe_copies(site_copies_); }

// accept, wipe and remove_site change site_copies_ through here. The old values are zeroed before
// the map lets go of them. candidates_ has to be reset because mask builds it only when it is
// empty; otherwise newly stored values would stay readable in masked texts.
void Vault::replace_copies(std::map<std::string, SiteCopy> copies) {
    wipe_copies(site_copies_);
    site_copies_ = std::move(copies);
    candidates_.reset();
}

// Trouble with the directory, the key or the reading of vault.bin is returned as an error.
// Unusable marks or vault contents are logged instead and replaced by an empty state, once a bad
// vault.bin has been moved aside.
std::expected<Vault, Error> Vault::load_or_create(const fs::path& dir) {
    if (auto safe = ensure_dir(dir, true); !safe) return std::unexpected(std::move(safe.error()));
    Vault vault;
    vault.dir_ = dir;
    auto key = load_key(dir, "vault.key", 32);
    if (!key) return std::unexpected(std::move(key.error()));
    if (*key) {
        vault.key_ = std::move(**key);
    } else {
        auto drawn = random_bytes(32);
        if (!drawn) return std::unexpected(std::move(drawn.error()));
        // The key is on disk before it is used. The other way round, a failed write could leave a
        // vault.bin sealed under a key that no later start can load.
        if (auto stored = replace_key(dir, "vault.key", drawn->span()); !stored)
            return std::unexpected(std::move(stored.error()));
        vault.key_ = std::move(*drawn);
        log::info("navigateur: clé du coffre créée");
    }

    // Losing the marks is tolerated: accept then compares with the stored copy alone, and a site
    // without one takes a copy of any past age again.
    auto marks = load_private(dir, "marks.json", record_cap);
    if (!marks) {
        log::warn("navigateur: marks.json refusé — marques perdues", {{"error", marks.error()}});
    } else if (*marks) {
        auto parsed = common::json::parse((*marks)->view());
        (*marks)->clear();
        bool ok = parsed && parsed->is_object();
        std::map<std::string, std::int64_t> read;
        if (ok) {
            for (const auto& [site, v] : parsed->items()) {
                if (!v.is_number_integer()) {
                    ok = false;
                    break;
                }
                // nlohmann holds a parsed non-negative integer as unsigned. One above the int64
                // maximum would wrap to a negative mark when read as signed, and old copies would
                // pass it.
                if (v.is_number_unsigned() && v.get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max()) {
                    ok = false;
                    break;
                }
                read.emplace(site, v.get<std::int64_t>());
            }
        }
        if (ok) vault.marks_ = std::move(read);
        else log::warn("navigateur: marks.json illisible — marques perdues");
    }

    const fs::path bin = dir / "vault.bin";
    struct stat st {};
    // Permission bits for group or others mean that another account may have read or changed the
    // file. The key is replaced first, so even if load_private still returns the file, it no
    // longer opens and goes to quarantine.
    if (::lstat(bin.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) {
        log::warn("navigateur: coffre trop ouvert — clé remplacée avant la mise à l'écart");
        if (auto rotated = vault.rotate_key(); !rotated) return std::unexpected(Error::io(rotated.error().text()));
    }
    auto file = load_private(dir, "vault.bin", vault_cap);
    if (!file) return std::unexpected(std::move(file.error()));
    if (*file) {
        const Wiped& bytes = **file;
        std::optional<Wiped> plain;
        // persist writes 12 nonce bytes, then the ciphertext with its 16-byte GCM tag, so 28 bytes
        // is what an empty plaintext takes. The test also keeps the 12-byte span and substr(12)
        // inside the buffer.
        if (bytes.size() >= 28)
            plain = common::crypto::aes256gcm_open(std::span<const std::uint8_t, 32>(vault.key_.data(), 32),
                                                   std::span<const std::uint8_t, 12>(bytes.data(), 12),
                                                   seal::shared().vault_label, bytes.view().substr(12));
        if (plain) {
            auto parsed = common::json::parse(plain->view());
            plain->clear();
            std::optional<std::map<std::string, SiteCopy>> copies;
            if (parsed) {
                WipeJson wipe{*parsed};
                copies = vault_data_of(*parsed);
            }
            if (copies) {
                vault.site_copies_ = std::move(*copies);
            } else {
                log::warn("navigateur: coffre déchiffré mais illisible — clé renouvelée, quarantaine, coffre vide");
                // This file did open under the current key, so the key is changed before the file
                // is set aside; otherwise the quarantined file would stay readable with vault.key.
                // The branch below needs no rotation, as the key already fails there.
                if (auto rotated = vault.rotate_key(); !rotated) return std::unexpected(Error::io(rotated.error().text()));
                if (auto moved = quarantine(dir, bin, "vault.bin.bad"); !moved)
                    return std::unexpected(std::move(moved.error()));
            }
        } else {
            log::warn("navigateur: coffre indéchiffrable (autre clé ou altéré) — quarantaine, coffre vide");
            if (auto moved = quarantine(dir, bin, "vault.bin.bad"); !moved) return std::unexpected(std::move(moved.error()));
        }
    }
    log::info("navigateur: coffre chargé", {{"sites", vault.site_copies_.size()}, {"marks", vault.marks_.size()}});
    return vault;
}

std::expected<void, VaultError> Vault::write_marks(const std::map<std::string, std::int64_t>& marks) const {
    common::json::Json object = common::json::Json::object();
    for (const auto& [site, ms] : marks) object[site] = ms;
    if (auto written = home::write_private_via(dir_ / "marks.json", dir_ / "marks.json.tmp", common::json::pretty(object));
        !written)
        return std::unexpected(store(std::move(written.error())));
    return {};
}

// Takes the cookies as one whole copy that replaces the site's previous one, without merging. A
// refusal touches neither disk nor memory, and a failed write leaves site_copies_ as it was.
std::expected<Accepted, VaultError> Vault::accept(std::string_view site, std::int64_t issued_ms,
                                                  const std::vector<PlainCookie>& cookies, std::int64_t now_ms) {
    // The site has to arrive in normalised form, because it is the key of both maps: two spellings
    // would get separate copies and marks.
    if (auto normal = site::normalize_site(site); !normal || *normal != site) {
        log::warn("navigateur: coffre — site refusé");
        return std::unexpected(VaultError{VaultError::Kind::Refused, "site"});
    }
    const std::string name(site);
    // Allows the sender's clock to be five minutes ahead, and stops at the int64 maximum because
    // signed overflow is undefined. The bound matters since an accepted time becomes the mark: one
    // far in the future would block the site's later copies.
    const std::int64_t limit =
        now_ms > std::numeric_limits<std::int64_t>::max() - 300'000 ? std::numeric_limits<std::int64_t>::max()
                                                                    : now_ms + 300'000;
    if (issued_ms > limit) {
        log::warn("navigateur: coffre — copie datée du futur", {{"site", name}});
        return std::unexpected(VaultError{VaultError::Kind::Refused, "copie datée du futur"});
    }
    // The newer of the stored copy and the mark decides. With a copy issued at 1000 and a mark at
    // 1200, a copy issued at 1200 is stale and one at 1201 passes.
    std::optional<std::int64_t> previous;
    if (auto it = site_copies_.find(name); it != site_copies_.end()) previous = it->second.issued_ms;
    if (auto it = marks_.find(name); it != marks_.end()) previous = std::max(previous.value_or(it->second), it->second);
    if (previous && issued_ms <= *previous) {
        log::info("navigateur: coffre — copie plus ancienne refusée", {{"site", name}});
        return std::unexpected(VaultError{VaultError::Kind::Stale, {}});
    }

    std::vector<PlainCookie> kept;
    std::set<std::tuple<std::string, std::string, std::string>> seen;
    for (const PlainCookie& c : cookies) {
        if (kept.size() == MAX_KEPT) break;
        std::string_view raw = c.domain;
        std::string domain(raw.substr(std::min(raw.find_first_not_of('.'), raw.size())));
        for (auto& ch : domain)
            if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        if (c.name.empty() || c.name.size() > 256 || c.value.size() > 4096 || domain.empty() || domain.size() > 253)
            continue;
        bool labels_ok = true;
        std::string_view rest = domain;
        // Walks the labels between the dots until one fills all that is left. "a..b" and "a.b."
        // both meet an empty label, and the cookie is dropped.
        while (labels_ok) {
            const std::string_view label = rest.substr(0, rest.find('.'));
            labels_ok = !label.empty() && std::all_of(label.begin(), label.end(), [](char ch) {
                return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || ch == '-' || ch == '_';
            });
            if (label.size() == rest.size()) break;
            rest.remove_prefix(label.size() + 1);
        }
        if (!labels_ok) continue;
        if (!site::cookie_in_site(domain, c.host_only, name) || site::is_blocked_cookie_domain(domain)) continue;
        if (c.path.empty() || c.path[0] != '/') continue;
        PlainCookie k = c;
        // One leading dot is put back if there was any, so "..Example.com" becomes ".example.com".
        // The dot counts in the duplicate test: ".example.com" and "example.com" are two cookies.
        // Among true duplicates the first wins.
        k.domain = raw.starts_with('.') ? "." + domain : domain;
        if (!seen.emplace(k.name, k.domain, k.path).second) {
            common::secret::wipe(k.value);
            continue;
        }
        kept.push_back(std::move(k));
    }
    Accepted result;
    result.kept = kept.size();
    result.dropped = cookies.size() - kept.size();

    std::map<std::tuple<std::string, std::string, std::string>, const std::string*> before;
    if (auto it = site_copies_.find(name); it != site_copies_.end())
        for (const auto& c : it->second.cookies) before.emplace(std::tuple{c.name, c.domain, c.path}, &c.value);
    for (const auto& c : kept) {
        auto it = before.find({c.name, c.domain, c.path});
        // The value alone is compared, so a cookie with just a new expiry or flag is stored but
        // not listed as changed.
        if (it == before.end() || *it->second != c.value) result.changed.push_back(from_plain(c));
    }

    // The mark reaches the disk before the copy, so vault.bin does not receive a copy whose mark
    // was never written. marks_ follows once that write has succeeded.
    auto marks = marks_;
    marks[name] = issued_ms;
    if (auto written = write_marks(marks); !written) {
        wipe_cookies(kept);
        return std::unexpected(std::move(written.error()));
    }
    const auto old_marks = std::exchange(marks_, std::move(marks));

    std::map<std::string, SiteCopy> copies = site_copies_;
    if (auto it = copies.find(name); it != copies.end()) wipe_cookies(it->second.cookies);
    copies[name] = SiteCopy{issued_ms, now_ms, std::move(kept)};
    if (auto written = persist(copies); !written) {
        wipe_copies(copies);
        // Nothing was stored: the mark goes back, or the resent copy would be refused as older
        // than one the vault never kept.
        marks_ = old_marks;
        if (auto restored = write_marks(old_marks); !restored) {
            log::warn("navigateur: marque du coffre non remise", {{"site", name}, {"error", restored.error().text()}});
        }
        return std::unexpected(std::move(written.error()));
    }
    replace_copies(std::move(copies));
    log::info("navigateur: copie rangée au coffre", {{"site", name},
                                                     {"kept", result.kept},
                                                     {"dropped", result.dropped},
                                                     {"changed", result.changed.size()}});
    return result;
}

// Takes the map as a parameter instead of reading site_copies_, which lets accept write the new
// state before adopting it.
std::expected<void, VaultError> Vault::persist(const std::map<std::string, SiteCopy>& copies) const {
    std::string plain;
    try {
        common::json::Ordered sites = common::json::Ordered::object();
        for (const auto& [site, copy] : copies) {
            common::json::Ordered c;
            c["issued_ms"] = copy.issued_ms;
            c["received_ms"] = copy.received_ms;
            c["cookies"] = common::json::Ordered::array();
            for (const auto& cookie : copy.cookies) c["cookies"].push_back(to_json(cookie));
            sites[site] = std::move(c);
        }
        common::json::Ordered data;
        data["sites"] = std::move(sites);
        plain = common::json::compact(data);
        // The document's own copies of the values.
        std::function<void(common::json::Ordered&)> wipe = [&](common::json::Ordered& j) {
            if (j.is_string()) common::secret::wipe(j.get_ref<std::string&>());
            else if (j.is_structured())
                for (auto& child : j) wipe(child);
        };
        wipe(data);
    } catch (const std::exception&) {
        common::secret::wipe(plain);
        return std::unexpected(store("sérialisation"));
    }
    Wiped text = wiped_of(plain);
    // A new random nonce for each write, since GCM loses its protection when one key seals two
    // texts under the same nonce.
    auto nonce = random_bytes(12);
    if (!nonce) return std::unexpected(store(nonce.error().text));
    if (key_.size() != 32) return std::unexpected(store("clé"));
    auto sealed = common::crypto::aes256gcm_seal(std::span<const std::uint8_t, 32>(key_.data(), 32),
                                                 std::span<const std::uint8_t, 12>(nonce->data(), 12),
                                                 seal::shared().vault_label, text.view());
    text.clear();
    if (!sealed) return std::unexpected(store("chiffrement"));
    // The nonce is not secret and goes in front, where load_or_create takes it from. The label
    // given to the seal has to be the same at opening, or the tag check fails.
    std::string bytes(nonce->view());
    bytes += *sealed;
    auto written = home::write_private_via(dir_ / "vault.bin", dir_ / "vault.bin.tmp", bytes);
    if (!written) return std::unexpected(store(std::move(written.error())));
    return {};
}

// The new key is stored before key_ changes, so a failed write leaves memory and disk in
// agreement. On return vault.bin is still sealed under the old key: the caller has to persist or
// quarantine it, or the next load cannot open it.
std::expected<void, VaultError> Vault::rotate_key() {
    auto drawn = random_bytes(32);
    if (!drawn) return std::unexpected(store(drawn.error().text));
    if (auto stored = replace_key(dir_, "vault.key", drawn->span()); !stored)
        return std::unexpected(store(stored.error().text));
    key_ = std::move(*drawn); // the old key is zeroed as it goes
    log::info("navigateur: clé du coffre renouvelée");
    return {};
}

// The copies leave memory first, whatever happens on disk afterwards; marks_ stays. persist runs
// even after a failed rotation, so an empty vault is then written under the old key, and the
// rotation's error is the one returned.
std::expected<void, VaultError> Vault::wipe() {
    const std::size_t sites = site_copies_.size();
    replace_copies({});
    auto rotated = rotate_key();
    auto written = persist(site_copies_);
    log::info("navigateur: coffre vidé",
              {{"sites", sites}, {"rotated", rotated.has_value()}, {"written", written.has_value()}});
    if (!rotated) return rotated;
    return written;
}

// A site without a copy is a success and touches nothing. Otherwise the remaining sites are sealed
// again under a new key, so an earlier vault.bin that still holds the site does not open with the
// current key. The site's mark stays.
std::expected<void, VaultError> Vault::remove_site(std::string_view site) {
    auto it = site_copies_.find(std::string(site));
    if (it == site_copies_.end()) return {};
    auto copies = site_copies_;
    copies.erase(std::string(site));
    replace_copies(std::move(copies));
    auto rotated = rotate_key();
    auto written = persist(site_copies_);
    log::info("navigateur: site retiré du coffre",
              {{"site", site}, {"rotated", rotated.has_value()}, {"written", written.has_value()}});
    if (!rotated) return rotated;
    return written;
}

std::string Vault::mask(std::string_view text) const {
    // Filled in from a const method, so two mask calls at once would race without the caller's
    // lock.
    if (!candidates_) {
        std::vector<std::string> found;
        for (const auto& [site, copy] : site_copies_) {
            for (const auto& c : copy.cookies) {
                found.push_back(c.value);
                // A quoted value may also turn up without its quotes, so both forms are searched.
                // The size test keeps a lone quote from counting as a pair.
                if (c.value.size() >= 2 && c.value.front() == '"' && c.value.back() == '"')
                    found.push_back(c.value.substr(1, c.value.size() - 2));
                if (c.value.find('%') != std::string::npos) found.push_back(percent_decoded_form_value(c.value));
            }
        }
        std::vector<std::string> keep;
        for (auto& f : found) {
            if (common::text::scalar_count(f) >= MIN_MASKED) keep.push_back(std::move(f));
            else common::secret::wipe(f);
        }
        // Longest first, or a value that starts with a shorter one would be masked in part: taking
        // "abcdefgh" before "abcdefghij" would leave "ij" behind. Equal lengths sort by content,
        // which puts duplicates side by side for the loop below.
        std::sort(keep.begin(), keep.end(), [](const std::string& a, const std::string& b) {
            return a.size() != b.size() ? a.size() > b.size() : a < b;
        });
        std::vector<Wiped> sorted;
        for (std::size_t i = 0; i < keep.size(); ++i) {
            if (i > 0 && keep[i] == keep[i - 1]) continue;
            sorted.push_back(Wiped(keep[i].data(), keep[i].size()));
        }
        for (auto& k : keep) common::secret::wipe(k);
        candidates_ = std::move(sorted);
    }
    std::string out(text);
    for (const Wiped& candidate : *candidates_) {
        const std::string_view needle = candidate.view();
        std::string next;
        std::size_t at = 0;
        bool hit = false;
        // The search resumes after each match, in the text as it was before this candidate.
        // MIN_MASKED guarantees a non-empty needle, without which the loop would not advance.
        for (std::size_t found = out.find(needle); found != std::string::npos; found = out.find(needle, at)) {
            next.append(out, at, found - at);
            next += MASK;
            at = found + needle.size();
            hit = true;
        }
        if (!hit) continue;
        next.append(out, at);
        out = std::move(next);
    }
    return out;
}

} // namespace dudove::browser
