#pragma once
// Domain questions about sites: the registrable domain of a host under the Public Suffix List
// compiled into the daemon, host syntax, internationalised names and Google's account scope.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace dudove::browser::site {

// The Public Suffix List, read once per process and then shared by every thread without a lock.
// Its rule texts are views into the snapshot given to `build`, which must outlive it.
class Policy {
public:
    // One label plus its public suffix, lower case; none when the host is itself a public suffix
    // or shorter. A top-level label the list does not know counts as a public suffix.
    std::optional<std::string> registrable(std::string_view host) const;

    std::size_t rule_count() const { return rules_.size(); }
    std::size_t wildcard_count() const { return wildcards_.size(); }
    std::size_t exception_count() const { return exceptions_.size(); }

private:
    friend std::expected<Policy, std::string> build(std::string_view suffix_list);
    std::unordered_set<std::string_view> rules_;
    std::unordered_set<std::string_view> wildcards_;  // without their "*."
    std::unordered_set<std::string_view> exceptions_; // without their "!"
};

// The policy of a suffix list text; refused when it holds too few rules to be the real list.
std::expected<Policy, std::string> build(std::string_view suffix_list);

// The process-wide policy over the compiled-in snapshot, built by the first caller; the others
// wait for it. Broken embedded data stops the process: no input at run time can cause that.
const Policy& policy();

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
