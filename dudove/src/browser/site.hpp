#pragma once
// Sites: what an agent or the owner typed made into the one name everything is keyed by, the
// names that must never be sites (addresses, local names, public suffixes, the deny list), and the
// domain questions about them under the Public Suffix List and the deny list compiled into the
// daemon.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/error.hpp"

namespace dudove::browser::site {

// Why a text is not a site.
struct SiteError {
    enum class Kind { Invalid, Ip, Local, PublicSuffix, Denied };
    Kind kind = Kind::Invalid;
    std::string denied; // the deny list's reason, for Denied

    // The French text shown to the agent or the owner.
    std::string reason() const;
    common::Error error() const { return common::Error::invalid(reason()); }
    bool operator==(const SiteError&) const = default;
};

// One entry of the deny list.
struct Blocked {
    enum class Form {
        Site,    // a name, everything under it, every parent of it, and its registrable domain
        Pattern, // every registrable domain with this first label, whatever its suffix
        Tld,     // every host under this top-level label
    };
    Form form;
    std::string name;       // the listed name, the pattern's label or the top-level label
    std::string registrable; // for Site: the name's registrable domain, or the name itself
    std::string reason;
};

// The Public Suffix List, read once per process and then shared by every thread without a lock.
// Its rule texts are views into the snapshot given to `build`, which must outlive it.
class Policy {
public:
    // One label plus its public suffix, lower case; none when the host is itself a public suffix
    // or shorter. A top-level label the list does not know counts as a public suffix.
    std::optional<std::string> registrable(std::string_view host) const;

    // The reason of the first deny-list entry that refuses the host (lower case), or none.
    std::optional<std::string> blocked_hit(std::string_view host) const;
    // The same for the Pattern and Tld entries alone.
    std::optional<std::string> pattern_hit(std::string_view host) const;
    // A host directly under a Google registrable domain whose label is a refused one.
    bool google_host_hit(std::string_view host) const;
    bool google_bare(std::string_view host) const { return denied_bare_.contains(std::string(host)); }
    const std::string& google_reason() const { return google_reason_; }
    const std::vector<Blocked>& blocked() const { return blocked_; }

    std::size_t rule_count() const { return rules_.size(); }
    std::size_t wildcard_count() const { return wildcards_.size(); }
    std::size_t exception_count() const { return exceptions_.size(); }

private:
    friend std::expected<Policy, std::string> build(std::string_view suffix_list, std::string_view deny_list);
    std::unordered_set<std::string_view> rules_;
    std::unordered_set<std::string_view> wildcards_;  // without their "*."
    std::unordered_set<std::string_view> exceptions_; // without their "!"
    std::vector<Blocked> blocked_;
    std::unordered_set<std::string> denied_hosts_;
    std::unordered_set<std::string> denied_bare_;
    std::string google_reason_;
};

// The policy of a suffix list text and a deny list; refused when the suffix list holds too few
// rules to be the real list or the deny list is not of its form. The first form takes the deny
// list compiled into the daemon.
std::expected<Policy, std::string> build(std::string_view suffix_list, std::string_view deny_list);
std::expected<Policy, std::string> build(std::string_view suffix_list);

// The process-wide policy over the compiled-in snapshot, built by the first caller; the others
// wait for it. Broken embedded data stops the process: no input at run time can cause that.
const Policy& policy();

// The canonical site of a text typed as a name or an http(s) URL: the registrable domain in lower
// case, or for Google's domains the host asked for.
std::expected<std::string, SiteError> normalize_site(std::string_view text);

// Lower-case ASCII DNS labels, at least two of them.
bool host_syntax_ok(std::string_view host);

// Whether a cookie of this domain (lower case, no leading dot) belongs to the site: its own
// domain or one under it, or, unless host-only, a parent no higher than the site's registrable
// domain.
bool cookie_in_site(std::string_view domain, bool host_only, std::string_view site);
// Whether the deny list refuses cookies of this domain.
bool is_blocked_cookie_domain(std::string_view domain);

// Non-ASCII bytes, or a label that begins with "xn--" in any case.
bool is_idn(std::string_view host);

enum class GoogleScope {
    Registrable, // the site is a Google registrable domain itself
    Under,       // a host under one
    GoogleTld,   // a registrable domain under Google's own top-level label
};
std::optional<GoogleScope> google_scope(std::string_view site);
// Whether the first label of a registrable domain is "google".
bool is_google_registrable(std::string_view registrable);

} // namespace dudove::browser::site
