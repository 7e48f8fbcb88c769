#include "browser/backend.hpp"

#include <nlohmann/json.hpp>

#include "common/log.hpp"
#include "common/text.hpp"
#include "common/url.hpp"

namespace dudove::browser {

namespace {

constexpr std::string_view NOT_CONNECTED = "navigateur des agents pas encore branché sur cette machine";
constexpr std::string_view NO_JPEG =
    "capture trop lourde pour être rendue (et pas de JPEG ici) — lis la page avec browser_read";
constexpr std::string_view NOT_WEB = "adresse refusée (seuls http/https)";
constexpr std::string_view NOT_GRANTED = "site non autorisé pour toi — demande-le avec browser_request_site";

} // namespace

nlohmann::json to_json(const CdpCookie& c) {
    nlohmann::json out = {{"name", c.name}, {"value", c.value}, {"path", c.path}, {"secure", c.secure},
                          {"httpOnly", c.http_only}};
    // Optional values are left out when absent, not written as null, so a reader can tell "not
    // given" from a value.
    if (c.domain) out["domain"] = *c.domain;
    if (c.url) out["url"] = *c.url;
    if (c.same_site) out["sameSite"] = *c.same_site;
    if (c.expires) out["expires"] = *c.expires;
    return out;
}

Result<std::string> Backend::screenshot_jpeg(const std::string&, const std::string&, std::uint8_t) {
    return std::unexpected(backend_error(std::string(NO_JPEG)));
}

// Fills in the label alone; the flags keep their false defaults. Given such facts,
// protected_reason answers Doubt or an earlier reason for typing, because field is false.
Result<TargetFacts> Backend::label_info(const std::string& agent, const std::string& tab, const ActTarget& target) {
    auto label = label_at(agent, tab, target);
    if (!label) return std::unexpected(label.error());
    TargetFacts facts;
    facts.label = std::move(*label);
    return facts;
}

Result<std::string> Backend::approval_shot(const std::string& agent, const std::string& tab,
                                           std::optional<target::Point>) {
    return screenshot(agent, tab);
}

// Goes with uploads_files() returning false: a backend that sends files has to override both.
Result<TargetFacts> Backend::upload_target(const std::string&, const std::string&, const ActTarget&) {
    return std::unexpected(backend_error(std::string(NO_UPLOAD)));
}

void Backend::set_source(Source) {}

common::Error NullBackend::refusal() const { return backend_error(reason_.value_or(std::string(NOT_CONNECTED))); }

Done NullBackend::ready() { return std::unexpected(refusal()); }

// Succeeds although nothing is applied, so a site list can change while no browser exists. The
// lookup is not called, and only the number of sites is logged.
Done NullBackend::set_agent_sites(const std::string& agent, const std::vector<std::string>& sites,
                                  const CookieLookup&) {
    common::log::debug("navigateur: sites de l'agent notés (aucun navigateur)",
                       {{"agent", agent}, {"sites", sites.size()}});
    return {};
}

Done NullBackend::inject(const std::string& agent, const std::string& site, const std::vector<CdpCookie>& cookies) {
    common::log::debug("navigateur: injection ignorée (aucun navigateur)",
                       {{"agent", agent}, {"site", site}, {"changed", cookies.size()}});
    return {};
}

void NullBackend::forget_agent(const std::string& agent) {
    common::log::debug("navigateur: agent oublié (aucun navigateur)", {{"agent", agent}});
}

Done NullBackend::reset_all() {
    common::log::debug("navigateur: remise à zéro (aucun navigateur)");
    return {};
}

Result<TabInfo> NullBackend::open(const std::string&, const std::string&) { return std::unexpected(refusal()); }
Result<std::vector<TabInfo>> NullBackend::tabs(const std::string&) { return std::unexpected(refusal()); }
Done NullBackend::close(const std::string&, const std::string&) { return std::unexpected(refusal()); }
Result<std::string> NullBackend::screenshot(const std::string&, const std::string&) {
    return std::unexpected(refusal());
}
Result<PageText> NullBackend::read(const std::string&, const std::string&) { return std::unexpected(refusal()); }
Result<std::string> NullBackend::label_at(const std::string&, const std::string&, const ActTarget&) {
    return std::unexpected(refusal());
}
Done NullBackend::act(const std::string&, const std::string&, const Action&) { return std::unexpected(refusal()); }
Result<std::string> NullBackend::current_url(const std::string&, const std::string&) {
    return std::unexpected(refusal());
}

// Returns the first matching site in list order, so a parent listed before its subdomain wins.
// Only the host is lower-cased here; the sites must already be in lower case.
Result<std::string> check_url(const std::vector<std::string>& sites, std::string_view url) {
    const auto parsed = common::url::parse(url);
    if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || !parsed->host || parsed->host->empty())
        return std::unexpected(backend_error(std::string(NOT_WEB)));
    const std::string host = common::text::ascii_lower(*parsed->host);
    for (const auto& site : sites) {
        if (host == site || (host.size() > site.size() && host.ends_with(site) && host[host.size() - site.size() - 1] == '.'))
            return site;
    }
    return std::unexpected(backend_error(std::string(NOT_GRANTED)));
}

// The blank page is compared as an exact string, since check_url refuses its scheme.
bool url_allowed(const std::vector<std::string>& sites, std::string_view url) {
    return url == "about:blank" || check_url(sites, url).has_value();
}

// An http(s) address is rebuilt from origin and path, which leaves out user, password, query and
// fragment. Text that does not parse is cut at the first "?" or "#", or kept whole if it has
// neither.
std::string strip_url(std::string_view url) {
    auto parsed = common::url::parse(url);
    if (!parsed) return std::string(url.substr(0, url.find_first_of("?#")));
    if (parsed->scheme == "http" || parsed->scheme == "https") {
        std::string out = parsed->origin();
        for (const auto& segment : parsed->path) out += "/" + segment;
        return out;
    }
    // The rest of a data URL is the content itself, so only the scheme is kept.
    if (parsed->scheme == "data" || parsed->scheme == "blob") return parsed->scheme + ":";
    parsed->query.reset();
    parsed->fragment.reset();
    return parsed->href();
}

std::string host_of(std::string_view url) {
    const auto parsed = common::url::parse(url);
    if (!parsed || !parsed->host || parsed->host->empty()) return "<non web>";
    return *parsed->host;
}

} // namespace dudove::browser
