#pragma once
// The cookie vault: the newest accepted copy of each site's cookies, encrypted in vault.bin under
// vault.key, and the marks (marks.json) of the newest copy ever accepted per site, which survive
// wipes so that an older copy is never taken again. No lock of its own: the browser manager calls
// it under its state lock.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browser/cookie.hpp"
#include "browser/seal.hpp"
#include "common/error.hpp"
#include "common/secret.hpp"

namespace dudove::browser {

namespace fs = std::filesystem;

// The DevTools form of a stored cookie.
CdpCookie from_plain(const PlainCookie& cookie);

struct SiteCopy {
    std::int64_t issued_ms = 0;
    std::int64_t received_ms = 0;
    std::vector<PlainCookie> cookies;
    bool operator==(const SiteCopy&) const = default;
};

struct Accepted {
    std::vector<CdpCookie> changed; // new or changed since the site's previous copy, in copy order
    std::size_t kept = 0;
    std::size_t dropped = 0;
};

struct VaultError {
    enum class Kind { Stale, Refused, Store };
    Kind kind = Kind::Store;
    std::string detail; // the reason of Refused, the cause of Store

    // "copie plus ancienne que celle gardée", "copie refusée : {}", "coffre : {}".
    std::string text() const;
    common::Error error() const;
};

class Vault {
public:
    static std::expected<Vault, common::Error> load_or_create(const fs::path& dir);

    Vault(Vault&&) noexcept = default;
    Vault& operator=(Vault&&) noexcept = default;
    ~Vault();

    std::expected<Accepted, VaultError> accept(std::string_view site, std::int64_t issued_ms,
                                               const std::vector<PlainCookie>& cookies, std::int64_t now_ms);
    // Every stored value of at least 8 characters replaced by "[cookie masqué]", longest first.
    std::string mask(std::string_view text) const;
    std::expected<void, VaultError> wipe();
    std::expected<void, VaultError> remove_site(std::string_view site);
    std::expected<void, VaultError> rotate_key();
    std::expected<void, VaultError> persist(const std::map<std::string, SiteCopy>& copies) const;

    const std::map<std::string, SiteCopy>& site_copies() const { return site_copies_; }
    const std::map<std::string, std::int64_t>& marks() const { return marks_; }

private:
    Vault() = default;
    void replace_copies(std::map<std::string, SiteCopy> copies);
    std::expected<void, VaultError> write_marks(const std::map<std::string, std::int64_t>& marks) const;

    fs::path dir_;
    common::secret::Wiped key_;
    std::map<std::string, SiteCopy> site_copies_;
    std::map<std::string, std::int64_t> marks_;
    // The sorted mask candidates, made again only after the copies change.
    mutable std::optional<std::vector<common::secret::Wiped>> candidates_;
};

} // namespace dudove::browser
