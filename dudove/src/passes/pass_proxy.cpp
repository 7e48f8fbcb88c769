/*
 * Decides host by host what a pass may reach, and runs the egress that enforces it. The egress
 * calls back with a host and port; host_refusal normalises the host through the URL parser, then
 * tests it against the rule lists, and an empty result admits while a text is the reason for
 * refusal. Refused hosts come back through a second callback into a list shared with the pass
 * under a mutex. The egress must stop before that list is destroyed.
 */
#include "passes/pass_proxy.hpp"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "browser/egress.hpp"
#include "chief/jobs.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/url.hpp"
#include "policy/net_refusal.hpp"

namespace dudove::oneshot {

namespace log = common::log;

namespace {

struct Rule {
    std::string_view pattern;
    std::optional<std::uint16_t> port;
};

// Five digits at most, so the sum cannot overflow: "99999" is computed, then refused as over
// 65535. Leading zeros pass ("00080" is 80); an empty text, a sign or port 0 gives nothing.
std::optional<std::uint16_t> port_of(std::string_view digits) {
    if (digits.empty() || digits.size() > 5 || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    unsigned value = 0;
    for (char c : digits) value = value * 10 + static_cast<unsigned>(c - '0');
    if (value == 0 || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// "host", "host:port", "[v6]" or "[v6]:port"; a rule whose port cannot be read is no rule.
std::optional<Rule> rule_of(std::string_view text) {
    std::size_t colon = std::string_view::npos;
    if (text.starts_with('[')) {
        auto close = text.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        if (close + 1 < text.size()) {
            if (text[close + 1] != ':') return std::nullopt;
            colon = close + 1;
        }
    } else if (text.find(':') == text.rfind(':')) {
        colon = text.find(':');
    }
    if (colon == std::string_view::npos) return Rule{text, std::nullopt};
    auto port = port_of(text.substr(colon + 1));
    if (!port) return std::nullopt;
    return Rule{text.substr(0, colon), port};
}

// `host` must already be normalised, since only the pattern is lowered here.
bool matches(const std::string& host, bool is_ip, const Rule& rule, std::uint16_t port) {
    if (rule.port && *rule.port != port) return false;
    if (rule.pattern == "*") return true;
    const std::string pattern = common::text::ascii_lower(rule.pattern);
    // The dot stays in the suffix: "*.example.com" compares ".example.com", which takes
    // "a.example.com" but neither "example.com" nor "badexample.com". Addresses are left out
    // because their dots do not separate subdomains: "*.0.1" must not take 127.0.0.1.
    if (pattern.starts_with("*.")) return !is_ip && host.ends_with(std::string_view(pattern).substr(1));
    return host == pattern;
}

bool plain_name(std::string_view host) {
    return !host.empty() && std::ranges::all_of(host, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
    });
}

template <typename List>
bool any_matches(const List& rules, const std::string& host, bool is_ip, std::uint16_t port) {
    return std::ranges::any_of(rules, [&](std::string_view text) {
        auto rule = rule_of(text);
        return rule && matches(host, is_ip, *rule, port);
    });
}

} // namespace

std::optional<std::string> host_refusal(std::span<const std::string> allowed, std::span<const std::string_view> denied,
                                        std::string_view host, std::uint16_t port) {
    const bool v6 = host.find(':') != std::string_view::npos;
    // Checked before the host is put into a URL: a '/', '@' or '%' in it could make the parser
    // read another host than the one asked for.
    if (!v6 && !plain_name(host)) return "hôte illisible";
    auto url = common::url::parse(v6 ? fmt::format("http://[{}]/", host) : fmt::format("http://{}/", host));
    if (!url || !url->host || url->host->empty()) return "hôte illisible";
    std::string name = *url->host;
    while (name.ends_with('.')) name.pop_back();
    const bool is_ip = url->host_kind == common::url::HostKind::Ipv4 || url->host_kind == common::url::HostKind::Ipv6;
    if (any_matches(denied, name, is_ip, port)) return "hôte local interdit";
    if (any_matches(allowed, name, is_ip, port)) return std::nullopt;
    return "hôte non permis à la passe";
}

// Members are destroyed in reverse order, so `refused` and `mu` would go before `egress`; hence
// the explicit reset in the destructor. `mu` guards `refused` alone.
struct PassProxy::State {
    std::unique_ptr<browser::egress::Egress> egress;
    mutable std::mutex mu;
    std::vector<std::string> refused;
};

std::expected<std::unique_ptr<PassProxy>, std::string> PassProxy::launch(std::string agent, std::vector<std::string> allowed) {
    std::unique_ptr<PassProxy> proxy(new PassProxy());
    proxy->state_ = std::make_shared<State>();
    browser::egress::Policy policy;
    policy.who = "atelier";
    policy.password = false;
    policy.plain_http = true;
    policy.public_only = false;
    policy.admit = [allowed = std::move(allowed)](const std::string& host, std::uint16_t port) {
        return host_refusal(allowed, chief::jobs::DENIED_DOMAINS, host, port);
    };
    // Weak: the state holds the proxy, which holds this.
    policy.on_refused = [weak = std::weak_ptr<State>(proxy->state_), agent](const std::string& host) {
        auto state = weak.lock();
        if (!state) return;
        std::lock_guard lock(state->mu);
        const std::size_t before = state->refused.size();
        net_refusal::push(state->refused, host, net_refusal::MAX_HOSTS);
        // The list grows only for a host it newly keeps, so a command retrying the same one does
        // not fill the log.
        if (state->refused.size() > before)
            log::info("atelier : hôte refusé relevé (mandataire)", {{"agent", agent}, {"host", host}});
    };
    auto egress = browser::egress::Egress::launch({}, std::move(policy));
    if (!egress) return std::unexpected(std::move(egress.error()));
    proxy->state_->egress = std::move(*egress);
    return proxy;
}

PassProxy::~PassProxy() {
    // Stopped and joined before the list its threads write to goes.
    if (state_) state_->egress.reset();
}

std::uint16_t PassProxy::port() const { return state_->egress->port(); }

// Returns a copy, as the list may still grow while the caller reads.
std::vector<std::string> PassProxy::refused_hosts() const {
    std::lock_guard lock(state_->mu);
    return state_->refused;
}

} // namespace dudove::oneshot
