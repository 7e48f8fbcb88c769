// The Backend operations of the headless browser. Each runs on the caller's thread, takes the St
// lock only for short reads and updates, and checks the tab against the agent's sites before and
// after it reads or acts.
#include <cmath>

#include "browser/headless.hpp"
#include "common/crypto.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/url.hpp"

namespace dudove::browser::headless {

namespace {

using namespace std::chrono_literals;

common::Error op_error(std::string text) { return backend_error(std::move(text)); }

const char* const NOTHING_AIMED = "rien de visé à cet endroit";
const char* const BUDGET_TEXT =
    "navigateur arrêté trop souvent (3 redémarrages en 10 min) — vérifie l'installation ou redémarre dudove";

// The helpers every page script of the actions shares.
constexpr std::string_view HELPERS = R"JS(
function norm(s) { return String(s == null ? '' : s).trim().replace(/\s+/g, ' '); }
function typeOf(e) { return String(e.getAttribute && e.getAttribute('type') || '').toLowerCase(); }
function isField(e) {
  if (!e) return false;
  if (e.isContentEditable) return true;
  if (e.tagName === 'TEXTAREA' || e.tagName === 'SELECT') return true;
  if (e.tagName !== 'INPUT') return false;
  return ['button', 'submit', 'reset', 'image', 'checkbox', 'radio', 'file', 'range', 'color'].indexOf(typeOf(e)) < 0;
}
function fieldLabel(e) {
  var a = norm(e.getAttribute('aria-label'));
  if (a) return a;
  if (e.labels && e.labels.length) {
    var c = e.labels[0].cloneNode(true);
    c.querySelectorAll('input,textarea,select,[contenteditable]').forEach(function (x) { x.remove(); });
    var l = norm(c.textContent);
    if (l) return l;
  }
  var names = ['placeholder', 'name', 'id'];
  for (var i = 0; i < names.length; i++) { var v = norm(e.getAttribute(names[i])); if (v) return v; }
  return 'champ sans nom';
}
function secret(e) {
  if (!e) return false;
  if (typeOf(e) === 'password') return true;
  return /(^|[^A-Za-z0-9_-])(current-password|new-password|one-time-code|cc-)/.test(String(e.autocomplete || ''));
}
function hint(e) {
  var t = ['name', 'id', 'autocomplete', 'aria-label', 'placeholder'].map(function (n) { return e.getAttribute(n) || ''; }).join(' ').toLowerCase();
  if (/pass|pwd|otp|cvv|cvc|card|carte|iban|verif|code|\bpin\b/.test(t)) return true;
  if (e.tagName === 'INPUT' && String(e.getAttribute('inputmode') || '').indexOf('numeric') >= 0) {
    var m = Number(e.getAttribute('maxlength'));
    if (m > 0 && m <= 8) return true;
  }
  return false;
}
function lab(e) {
  var s;
  if (isField(e)) s = fieldLabel(e);
  else {
    var c = [e.innerText, e.getAttribute && e.getAttribute('aria-label'), e.value, e.title];
    s = '';
    for (var i = 0; i < c.length; i++) { if (typeof c[i] === 'string' && c[i] !== '') { s = c[i]; break; } }
    s = norm(s);
  }
  return Array.from(s).slice(0, 80).join('');
}
function clickable() {
  return Array.from(document.querySelectorAll('button,a,[role="button"],[role="link"],[type="button"],[type="submit"]')).filter(function (e) {
    var r = e.getBoundingClientRect(); return r.width > 0 && r.height > 0;
  });
}
function byText(t) {
  var w = norm(t).toLowerCase();
  if (!w) return null;
  var m = clickable().filter(function (e) { return norm(e.innerText || e.textContent || e.value).toLowerCase() === w; });
  return m.length === 1 ? m[0] : null;
}
function framed(e) { return /^(IFRAME|FRAME|OBJECT|EMBED)$/.test(e.tagName); }
function isFile(x) { return !!x && x.tagName === 'INPUT' && typeOf(x) === 'file'; }
)JS";

constexpr std::string_view LABEL_PROBE = R"JS(
var kind = arguments[0], a = arguments[1], b = arguments[2];
var e = kind === 'point' ? document.elementFromPoint(a, b) : kind === 'text' ? byText(a) : kind === 'selector' ? document.querySelector(a) : document.activeElement;
if (!e || e === document.body || e === document.documentElement) return { ok: false, error: 'nothing' };
if (framed(e)) return { ok: true, label: lab(e), secret: false, framed: true };
var ce = e.closest('[contenteditable]:not([contenteditable="false"])');
if (ce) e = ce;
var h = e.closest('button,a,[role="button"],[role="link"],input,textarea,select,label');
if (h) e = h;
if (e.tagName === 'LABEL' && e.control) e = e.control;
var f = isField(e);
return { ok: true, label: lab(e), secret: secret(e), field: f, hint: f && hint(e), file: isFile(e) || !!(e.querySelector && e.querySelector('input[type=file i]')) };
)JS";

constexpr std::string_view UPLOAD_PROBE = R"JS(
var kind = arguments[0], a = arguments[1], b = arguments[2], find = arguments[3];
var e = kind === 'point' ? document.elementFromPoint(a, b) : kind === 'text' ? byText(a) : kind === 'selector' ? document.querySelector(a) : null;
if (!e || e === document.documentElement) return find ? null : { ok: false };
if (framed(e)) return find ? null : { ok: true, label: lab(e), framed: true, file: false };
var hit = e.closest('button,a,[role="button"],[role="link"],label,input') || e;
var input = null, many = false;
if (isFile(e)) input = e;
else if (isFile(hit)) input = hit;
else if (hit.tagName === 'LABEL' && isFile(hit.control)) input = hit.control;
else {
  var n = hit;
  for (var i = 0; i < 8 && n; i++, n = n.parentElement) {
    var fs = n.querySelectorAll('input[type=file i]');
    if (fs.length === 1) { input = fs[0]; break; }
    if (fs.length > 1) { many = true; break; }
  }
}
if (find) return input && !input.disabled ? input : null;
var label;
if (hit === input) label = norm(input.getAttribute('aria-label')) || norm(input.getAttribute('title'));
else label = lab(hit) || norm(hit.getAttribute('aria-label')) || norm(hit.getAttribute('title'));
return { ok: true, label: Array.from(label).slice(0, 80).join(''), file: !!input && !input.disabled, many: many, multiple: !!(input && input.multiple) };
)JS";

constexpr std::string_view CLICK_TEXT = R"JS(
var e = byText(arguments[0]);
if (!e) return { ok: false, error: 'text_not_found' };
e.scrollIntoView({ block: 'center', inline: 'center' });
e.click();
return { ok: true, label: lab(e) };
)JS";

constexpr std::string_view FILL = R"JS(
var e = document.querySelector(arguments[0]), text = arguments[1];
if (!e) return { ok: false, error: 'not_found' };
e.focus();
if (e instanceof HTMLInputElement || e instanceof HTMLTextAreaElement) {
  var proto = e instanceof HTMLInputElement ? HTMLInputElement.prototype : HTMLTextAreaElement.prototype;
  Object.getOwnPropertyDescriptor(proto, 'value').set.call(e, text);
  e.dispatchEvent(new Event('input', { bubbles: true }));
  e.dispatchEvent(new Event('change', { bubbles: true }));
} else if (e.isContentEditable) {
  e.textContent = text;
  e.dispatchEvent(new InputEvent('input', { bubbles: true }));
} else return { ok: false, error: 'not_editable' };
return { ok: true, label: lab(e) };
)JS";

constexpr std::string_view READ_PAGE =
    "(function () { return { url: String(location.href).slice(0, 4096), title: String(document.title).slice(0, 300), "
    "text: document.body ? String(document.body.innerText).slice(0, 20000) : '' }; })()";

constexpr std::string_view RING =
    "(function (x, y) { var d = document.createElement('div'); d.setAttribute('data-kestrune-mark', '1'); "
    "d.setAttribute('style', 'position:fixed;left:' + (x - 12) + 'px;top:' + (y - 12) + "
    "'px;width:24px;height:24px;border:3px solid #ff0000;border-radius:50%;box-sizing:border-box;pointer-events:none;"
    "z-index:2147483647'); (document.body || document.documentElement).appendChild(d); return true; })";

constexpr std::string_view UNRING =
    "(function () { document.querySelectorAll('[data-kestrune-mark]').forEach(function (e) { e.remove(); }); return true; "
    "})()";

std::string page_script(std::string_view body, const Json& args) {
    return "(function () { " + std::string(HELPERS) + " " + std::string(body) + " }).apply(null, " +
           common::json::compact(args) + ")";
}

Json target_args(const ActTarget& target) {
    return std::visit(
        [](const auto& t) -> Json {
            using T = std::decay_t<decltype(t)>;
            if constexpr (std::is_same_v<T, target::Point>) return Json::array({"point", t.x, t.y});
            else if constexpr (std::is_same_v<T, target::Text>) return Json::array({"text", t.text, nullptr});
            else if constexpr (std::is_same_v<T, target::Selector>) return Json::array({"selector", t.selector, nullptr});
            else return Json::array({"focused", nullptr, nullptr});
        },
        target);
}

bool coordinate_ok(double v) { return std::isfinite(v) && v >= 0 && v <= 10'000; }
bool point_ok(const ActTarget& t) {
    auto p = std::get_if<target::Point>(&t);
    return !p || (coordinate_ok(p->x) && coordinate_ok(p->y));
}
const char* const OFF_PAGE = "coordonnées hors de la page";

bool truthy(const Json& v, std::string_view key) {
    if (!v.is_object()) return false;
    auto it = v.find(key);
    return it != v.end() && it->is_boolean() && it->get<bool>();
}

std::string cut(std::string_view s, std::size_t n) { return std::string(common::text::take_scalars(s, n)); }

struct KeyEvents {
    std::vector<Json> events;
};

std::optional<KeyEvents> parse_key(std::string_view text) {
    auto pieces = common::text::split(text, '+');
    std::string name(pieces.back());
    int mask = 0;
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
        std::string m = common::text::ascii_lower(pieces[i]);
        if (m == "alt") mask |= 1;
        else if (m == "ctrl" || m == "control") mask |= 2;
        else if (m == "meta" || m == "cmd") mask |= 4;
        else if (m == "shift") mask |= 8;
        else return std::nullopt;
    }
    static const std::map<std::string, int, std::less<>> named{{"Backspace", 8}, {"Tab", 9},         {"Enter", 13},
                                                                {"Escape", 27},   {"ArrowLeft", 37}, {"ArrowUp", 38},
                                                                {"ArrowRight", 39}, {"ArrowDown", 40}, {"Delete", 46}};
    KeyEvents out;
    if (auto it = named.find(name); it != named.end()) {
        Json down{{"type", "keyDown"}, {"key", name}, {"code", name}, {"windowsVirtualKeyCode", it->second},
                  {"nativeVirtualKeyCode", it->second}, {"modifiers", mask}};
        Json up = down;
        up["type"] = "keyUp";
        if (name == "Enter" && mask == 0) down["text"] = "\r";
        out.events = {down, up};
        return out;
    }
    if (common::text::scalar_count(name) != 1) return std::nullopt;
    Json down{{"type", "keyDown"}, {"key", name}, {"modifiers", mask}};
    if ((mask & ~8) == 0) down["text"] = name;
    out.events = {down, Json{{"type", "keyUp"}, {"key", name}, {"modifiers", mask}}};
    return out;
}

} // namespace

// ---- Identity and bookkeeping

Done HeadlessBackend::ready() {
    auto& sh = *shared_;
    std::lock_guard lock(sh.st_mu);
    if (sh.st.transport && sh.st.transport->alive()) return {};
    if (!sh.launcher) return std::unexpected(op_error("navigateur arrêté"));
    const auto now = sh.clock.steady_now();
    std::size_t recent = 0;
    for (auto at : sh.st.launches)
        if (now - at <= 600s) ++recent;
    if (recent <= 3 || sh.st.free_relaunch) return {};
    return std::unexpected(op_error(BUDGET_TEXT));
}

Done HeadlessBackend::set_agent_sites(const std::string& agent, const std::vector<std::string>& sites_in,
                                      const CookieLookup& lookup) {
    auto& sh = *shared_;
    std::vector<std::string> sites = sites_in;
    std::sort(sites.begin(), sites.end());
    sites.erase(std::unique(sites.begin(), sites.end()), sites.end());
    const std::set<std::string> wanted(sites.begin(), sites.end());
    auto live = sh.live_transport();
    auto cookies_of = [&](const std::string& site) {
        auto found = lookup ? lookup(site) : std::nullopt;
        return found ? std::move(*found) : std::vector<CdpCookie>{};
    };
    std::vector<Cmd> orders;
    {
        std::lock_guard lock(sh.st_mu);
        const std::uint64_t gen = ++sh.st.next_gen;
        auto& a = sh.st.agents[agent];
        a.sites = sites;
        a.generation = gen;
        if (a.context && std::any_of(a.context_sites.begin(), a.context_sites.end(),
                                     [&](const std::string& s) { return !wanted.contains(s); })) {
            auto taken = sh.st.take_context(agent);
            if (live && taken) {
                common::log::info("navigateur: site retiré — contexte de l'agent détruit et recréé", {{"agent", agent}});
                orders.push_back(cmd::Dispose{*taken, live->second});
            }
        }
        if (live) {
            auto& again = sh.st.agents[agent];
            if (again.context) {
                CookieBatch batch;
                for (const auto& s : sites)
                    if (!again.context_sites.contains(s)) batch.emplace_back(s, cookies_of(s));
                if (!batch.empty()) {
                    orders.push_back(cmd::Inject{agent, *again.context, std::move(batch), live->second});
                    again.context_sites = wanted;
                }
            } else if (!wanted.empty()) {
                CookieBatch batch;
                for (const auto& s : sites) batch.emplace_back(s, cookies_of(s));
                orders.push_back(cmd::CreateContext{agent, std::move(batch), gen, live->second});
            }
        }
    }
    common::log::info("navigateur: sites de l'agent", {{"agent", agent}, {"sites", sites.size()}, {"orders", orders.size()}});
    for (auto& o : orders) sh.post_cmd(std::move(o));
    return {};
}

Done HeadlessBackend::inject(const std::string& agent, const std::string& site, const std::vector<CdpCookie>& cookies) {
    auto& sh = *shared_;
    auto live = sh.live_transport();
    std::optional<Cmd> order;
    {
        std::lock_guard lock(sh.st_mu);
        auto it = sh.st.agents.find(agent);
        if (it == sh.st.agents.end() || !it->second.context ||
            std::find(it->second.sites.begin(), it->second.sites.end(), site) == it->second.sites.end())
            return {};
        if (!cookies.empty() && live)
            order = cmd::Inject{agent, *it->second.context, CookieBatch{{site, cookies}}, live->second};
    }
    if (order) sh.post_cmd(std::move(*order));
    return {};
}

void HeadlessBackend::forget_agent(const std::string& agent) {
    auto& sh = *shared_;
    auto live = sh.live_transport();
    std::optional<std::string> taken;
    {
        std::lock_guard lock(sh.st_mu);
        taken = sh.st.take_context(agent);
        sh.st.agents.erase(agent);
    }
    if (live && taken) sh.post_cmd(cmd::Dispose{*taken, live->second});
    common::log::info("navigateur: agent oublié", {{"agent", agent}});
}

Done HeadlessBackend::reset_all() {
    auto& sh = *shared_;
    std::shared_ptr<CdpTransport> taken;
    std::unique_ptr<Egress> proxy;
    std::size_t agents;
    {
        std::lock_guard lock(sh.st_mu);
        agents = sh.st.agents.size();
        sh.st.agents.clear();
        for (auto& [s, l] : sh.st.loads) l->close();
        sh.st.tabs.clear();
        sh.st.sessions.clear();
        sh.st.loads.clear();
        sh.st.worlds.clear();
        sh.st.clear_waiter();
        proxy = std::move(sh.st.egress);
        taken = std::move(sh.st.transport);
        if (taken) sh.st.free_relaunch = true;
    }
    if (taken) taken->shutdown();
    proxy.reset();
    common::log::warn("navigateur: coupure — Chromium arrêté, tous les contextes détruits", {{"agents", agents}});
    return {};
}

void HeadlessBackend::set_source(Source source) {
    std::lock_guard lock(shared_->source_mu);
    if (shared_->source) {
        common::log::warn("navigateur: source déjà branchée");
        return;
    }
    shared_->source = std::move(source);
}

// ---- Tabs

Result<TabInfo> HeadlessBackend::open(const std::string& agent, const std::string& url) {
    auto& sh = *shared_;
    auto opened = new_tab(agent, url);
    if (!opened) return std::unexpected(opened.error());
    auto& o = *opened;
    const std::string tab_id = "h:" + o.tab.target;
    auto parsed = common::url::parse(o.url);
    std::string path;
    if (parsed)
        for (const auto& seg : parsed->path) path += "/" + seg;
    const bool asked_sign_in = is_sign_in_path(path);

    auto nav = sh.tab_call(o.transport, o.epoch, "Page.navigate", Json{{"url", o.url}}, o.tab.session, 20s);
    if (!nav) {
        sh.close_target(o.transport, o.epoch, tab_id, o.tab.target);
        return std::unexpected(nav.error());
    }
    if (std::string e = common::json::text_at(*nav, "errorText"); !e.empty()) {
        std::string reduced;
        std::size_t kept = 0;
        for (char c : e) {
            bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
                      c == '.';
            if (ok && kept < 60) {
                reduced.push_back(c);
                ++kept;
            }
        }
        common::log::warn("navigateur: ouverture échouée", {{"agent", agent}, {"site", o.site}, {"error", reduced}});
        sh.close_target(o.transport, o.epoch, tab_id, o.tab.target);
        return std::unexpected(op_error("la page n'a pas pu s'ouvrir (" + reduced + ")"));
    }
    const bool loaded = o.load->wait_for(15s);
    if (!loaded) common::log::info("navigateur: page longue à charger — on continue", {{"agent", agent}, {"site", o.site}});
    bool copied = false;
    {
        std::lock_guard lock(sh.st_mu);
        sh.st.loads.erase(o.tab.session);
        if (auto it = sh.st.agents.find(agent); it != sh.st.agents.end()) copied = it->second.cookie_sites.contains(o.site);
    }
    auto info = sh.target_info(o.transport, o.epoch, o.tab.target);
    if (!info) {
        sh.close_target(o.transport, o.epoch, tab_id, o.tab.target);
        return std::unexpected(info.error());
    }
    const std::string final_url = info->first;
    if (copied && loaded && !asked_sign_in && is_sign_in_page(o.site, final_url)) {
        sh.close_target(o.transport, o.epoch, tab_id, o.tab.target);
        std::optional<Source> source;
        {
            std::lock_guard lock(sh.source_mu);
            source = sh.source;
        }
        if (source && source->rejected) source->rejected(o.site);
        common::log::warn("navigateur: session refusée par le site (redirigé vers la connexion)",
                          {{"agent", agent}, {"site", o.site}});
        return std::unexpected(op_error("session refusée par le site : il demande de se reconnecter. Préviens le "
                                        "propriétaire (copie à refaire depuis son Chrome, ou connexion directe)."));
    }
    if (final_url != "about:blank" && !check_url(sh.agent_sites(agent), final_url)) {
        common::log::warn("navigateur: ouverture arrivée hors des sites autorisés — onglet fermé",
                          {{"agent", agent}, {"site", o.site}});
        sh.close_target(o.transport, o.epoch, tab_id, o.tab.target);
        return std::unexpected(op_error("navigation bloquée : la page mène hors des sites autorisés"));
    }
    auto again = sh.target_info(o.transport, o.epoch, o.tab.target);
    common::log::info("navigateur: onglet ouvert", {{"agent", agent}, {"site", o.site}});
    return TabInfo{tab_id, strip_url(final_url), again ? again->second : std::string(), false};
}

Result<std::vector<TabInfo>> HeadlessBackend::tabs(const std::string& agent) {
    auto& sh = *shared_;
    std::vector<std::pair<std::string, Tab>> mine;
    {
        std::lock_guard lock(sh.st_mu);
        for (const auto& [id, tab] : sh.st.tabs)
            if (tab.agent == agent) mine.emplace_back(id, tab);
    }
    auto live = sh.live_transport();
    if (!live) return std::vector<TabInfo>{};
    const auto sites = sh.agent_sites(agent);
    std::vector<TabInfo> out;
    for (const auto& [id, tab] : mine) {
        auto info = sh.target_info(live->first, live->second, tab.target);
        if (!info) continue;
        if (info->first == "about:blank" || check_url(sites, info->first))
            out.push_back(TabInfo{id, strip_url(info->first), info->second, false});
        else
            out.push_back(TabInfo{id, "about:blank", "", false});
    }
    std::sort(out.begin(), out.end(), [](const TabInfo& a, const TabInfo& b) { return a.id < b.id; });
    return out;
}

Done HeadlessBackend::close(const std::string& agent, const std::string& tab) {
    auto h = tab_for(agent, tab);
    if (!h) return std::unexpected(h.error());
    {
        std::lock_guard lock(shared_->st_mu);
        shared_->st.remove_tab(tab);
    }
    auto r = h->transport->send("Target.closeTarget", Json{{"targetId", h->tab.target}}, std::nullopt, 10s);
    if (!r) {
        shared_->check_dead(h->transport, h->epoch);
        return std::unexpected(r.error());
    }
    common::log::info("navigateur: onglet fermé par l'agent", {{"agent", agent}});
    return {};
}

Result<std::string> HeadlessBackend::capture(const std::string& agent, const std::string& tab, const Json& params,
                                             std::string_view log_line, std::optional<int> quality) {
    auto& sh = *shared_;
    auto h = tab_for(agent, tab);
    if (!h) return std::unexpected(h.error());
    if (auto ok = sh.enforce_sites(h->transport, h->epoch, h->tab, agent, "screenshot"); !ok)
        return std::unexpected(ok.error());
    auto shot = sh.tab_call(h->transport, h->epoch, "Page.captureScreenshot", params, h->tab.session, 20s);
    if (!shot) return std::unexpected(shot.error());
    if (auto ok = sh.enforce_sites(h->transport, h->epoch, h->tab, agent, "screenshot"); !ok)
        return std::unexpected(ok.error());
    auto bytes = common::crypto::base64_decode(common::json::text_at(*shot, "data"));
    if (!bytes) return std::unexpected(op_error("capture illisible"));
    if (quality)
        common::log::info(log_line, {{"agent", agent}, {"bytes", bytes->size()}, {"quality", *quality}});
    else
        common::log::info(log_line, {{"agent", agent}, {"bytes", bytes->size()}});
    return std::move(*bytes);
}

Result<std::string> HeadlessBackend::screenshot(const std::string& agent, const std::string& tab) {
    return capture(agent, tab, Json{{"format", "png"}}, "navigateur: capture d'écran", std::nullopt);
}

Result<std::string> HeadlessBackend::screenshot_jpeg(const std::string& agent, const std::string& tab,
                                                     std::uint8_t quality) {
    const int q = std::clamp<int>(quality, 1, 100);
    return capture(agent, tab, Json{{"format", "jpeg"}, {"quality", q}}, "navigateur: capture d'écran (JPEG)",
                   static_cast<int>(quality));
}

Result<PageText> HeadlessBackend::read(const std::string& agent, const std::string& tab) {
    auto& sh = *shared_;
    auto h = tab_for(agent, tab);
    if (!h) return std::unexpected(h.error());
    if (auto ok = sh.enforce_sites(h->transport, h->epoch, h->tab, agent, "read"); !ok) return std::unexpected(ok.error());
    auto page = sh.eval_isolated(h->transport, h->epoch, h->tab, std::string(READ_PAGE));
    if (!page) return std::unexpected(page.error());
    const std::string url = common::json::text_at(*page, "url");
    if (url != "about:blank" && !check_url(sh.agent_sites(agent), url)) {
        common::log::warn("navigateur: page lue hors des sites autorisés — rien rendu, onglet remis à zéro",
                          {{"agent", agent}, {"site", host_of(url)}});
        (void)h->transport->send("Page.navigate", Json{{"url", "about:blank"}}, h->tab.session, 10s);
        return std::unexpected(op_error("la page a quitté les sites autorisés — onglet remis à zéro"));
    }
    PageText out{strip_url(url), cut(common::json::text_at(*page, "title"), 300), cut(common::json::text_at(*page, "text"), 20'000)};
    cdp::wipe_json(*page);
    common::log::info("navigateur: page lue", {{"agent", agent}, {"chars", common::text::scalar_count(out.text)}});
    return out;
}

Result<std::string> HeadlessBackend::current_url(const std::string& agent, const std::string& tab) {
    auto h = tab_for(agent, tab);
    if (!h) return std::unexpected(h.error());
    auto info = shared_->target_info(h->transport, h->epoch, h->tab.target);
    if (!info) return std::unexpected(info.error());
    return strip_url(info->first);
}

// ---- Labels, approval shots, actions, uploads

Result<TargetFacts> HeadlessBackend::label_info(const std::string& agent, const std::string& tab,
                                                const ActTarget& target) {
    auto& sh = *shared_;
    auto h = tab_for(agent, tab);
    if (!h) return std::unexpected(h.error());
    if (!point_ok(target)) return std::unexpected(op_error(OFF_PAGE));
    if (auto ok = sh.enforce_sites(h->transport, h->epoch, h->tab, agent, "label_at"); !ok) return std::unexpected(ok.error());
    auto r = sh.eval_isolated(h->transport, h->epoch, h->tab, page_script(LABEL_PROBE, target_args(target)));
    if (!r) return std::unexpected(r.error());
    if (auto ok = sh.enforce_sites(h->transport, h->epoch, h->tab, agent, "label_at"); !ok) return std::unexpected(ok.error());
    if (!truthy(*r, "ok")) return std::unexpected(common::Error::not_found(NOTHING_AIMED));
    return TargetFacts{cut(common::json::text_at(*r, "label"), 80), truthy(*r, "secret"), truthy(*r, "field"),
                       truthy(*r, "hint"),  truthy(*r, "file"),  truthy(*r, "framed")};
}

Result<std::string> HeadlessBackend::label_at(const std::string& agent, const std::string& tab, const ActTarget& target) {
    auto facts = label_info(agent, tab, target);
    if (!facts) return std::unexpected(facts.error());
    return facts->label;
}

Result<std::string> HeadlessBackend::approval_shot(const std::string& agent, const std::string& tab,
                                                   std::optional<target::Point> point) {
    if (!point) return screenshot(agent, tab);
    if (!coordinate_ok(point->x) || !coordinate_ok(point->y)) return std::unexpected(op_error(OFF_PAGE));
    auto& sh = *shared_;
    auto h = tab_for(agent, tab);
    if (!h) return std::unexpected(h.error());
    if (auto ok = sh.enforce_sites(h->transport, h->epoch, h->tab, agent, "approval_shot"); !ok)
        return std::unexpected(ok.error());
    const std::string ring = std::string(RING) + ".apply(null, " + common::json::compact(Json::array({point->x, point->y})) + ")";
    auto drawn = sh.eval_isolated(h->transport, h->epoch, h->tab, ring);
    if (!drawn)
        common::log::info("navigateur: anneau non dessiné — capture sans repère", {{"agent", agent}, {"error", drawn.error()}});
    auto shot = screenshot(agent, tab);
    if (drawn)
        if (auto gone = sh.eval_isolated(h->transport, h->epoch, h->tab, std::string(UNRING)); !gone)
            common::log::warn("navigateur: anneau de la capture non retiré", {{"agent", agent}, {"error", gone.error()}});
    common::log::info("navigateur: capture pour une validation",
                      {{"agent", agent}, {"marked", drawn.has_value()}, {"ok", shot.has_value()}});
    return shot;
}

Result<TargetFacts> HeadlessBackend::upload_target(const std::string& agent, const std::string& tab,
                                                   const ActTarget& target) {
    auto& sh = *shared_;
    auto h = tab_for(agent, tab);
    if (!h) return std::unexpected(h.error());
    if (!point_ok(target)) return std::unexpected(op_error(OFF_PAGE));
    if (auto ok = sh.enforce_sites(h->transport, h->epoch, h->tab, agent, "upload_target"); !ok)
        return std::unexpected(ok.error());
    Json args = target_args(target);
    args.push_back(false);
    auto r = sh.eval_isolated(h->transport, h->epoch, h->tab, page_script(UPLOAD_PROBE, args));
    if (!r) return std::unexpected(r.error());
    if (auto ok = sh.enforce_sites(h->transport, h->epoch, h->tab, agent, "upload_target"); !ok)
        return std::unexpected(ok.error());
    if (!truthy(*r, "ok")) return std::unexpected(common::Error::not_found(NOTHING_AIMED));
    if (truthy(*r, "many"))
        common::log::info("navigateur: plusieurs champs fichier près de la cible — envoi impossible à situer", {{"agent", agent}});
    common::log::info("navigateur: cible d'un envoi de fichier lue", {{"agent", agent},
                                                                     {"file", truthy(*r, "file")},
                                                                     {"framed", truthy(*r, "framed")},
                                                                     {"multiple", truthy(*r, "multiple")}});
    TargetFacts facts;
    facts.label = cut(common::json::text_at(*r, "label"), 80);
    facts.file = truthy(*r, "file");
    facts.framed = truthy(*r, "framed");
    return facts;
}

Done HeadlessBackend::act(const std::string& agent, const std::string& tab, const Action& action) {
    auto& sh = *shared_;
    auto h = tab_for(agent, tab);
    if (!h) return std::unexpected(h.error());
    std::optional<KeyEvents> keys;
    if (auto c = std::get_if<action::Click>(&action); c && (!coordinate_ok(c->x) || !coordinate_ok(c->y)))
        return std::unexpected(op_error(OFF_PAGE));
    if (auto t = std::get_if<action::Type>(&action); t && common::text::scalar_count(t->text) > 10'000)
        return std::unexpected(op_error("texte trop long (10 000 caractères au plus)"));
    if (auto k = std::get_if<action::Key>(&action)) {
        keys = parse_key(k->key);
        if (!keys) return std::unexpected(op_error("touche non prise en charge"));
    }
    if (auto s = std::get_if<action::Scroll>(&action);
        s && s->direction != "up" && s->direction != "down" && s->direction != "left" && s->direction != "right")
        return std::unexpected(op_error("direction inconnue (up, down, left, right)"));
    if (auto u = std::get_if<action::Upload>(&action)) {
        if (!point_ok(u->target)) return std::unexpected(op_error(OFF_PAGE));
        if (u->files.empty() || u->files.size() > 4 ||
            std::any_of(u->files.begin(), u->files.end(), [](const std::string& f) { return !f.starts_with("/"); }))
            return std::unexpected(op_error("argument files : 1 à 4 chemins relatifs à ton dossier de travail"));
    }
    if (auto ok = sh.enforce_sites(h->transport, h->epoch, h->tab, agent, "act"); !ok) return std::unexpected(ok.error());

    const auto& t = h->transport;
    const auto e = h->epoch;
    const auto& s = h->tab.session;
    auto call = [&](std::string_view m, const Json& p) { return sh.tab_call(t, e, m, p, s, 10s); };
    Result<std::string> done = std::visit(
        [&](const auto& a) -> Result<std::string> {
            using T = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<T, action::Click>) {
                for (const char* type : {"mouseMoved", "mousePressed", "mouseReleased"}) {
                    Json p{{"type", type}, {"x", a.x}, {"y", a.y}};
                    if (std::string_view(type) != "mouseMoved") {
                        p["button"] = "left";
                        p["buttons"] = 1;
                        p["clickCount"] = 1;
                    }
                    if (auto r = call("Input.dispatchMouseEvent", p); !r) return std::unexpected(r.error());
                }
                return "click";
            } else if constexpr (std::is_same_v<T, action::ClickText>) {
                auto r = sh.eval_isolated(t, e, h->tab, page_script(CLICK_TEXT, Json::array({a.text})));
                if (!r) return std::unexpected(r.error());
                if (!truthy(*r, "ok"))
                    return std::unexpected(op_error("aucun bouton ou lien visible dont le texte est exactement celui-ci "
                                                    "(ou plusieurs) — rien cliqué"));
                return "click_text";
            } else if constexpr (std::is_same_v<T, action::Fill>) {
                Json args = Json::array({a.selector, a.text});
                auto r = sh.eval_isolated(t, e, h->tab, page_script(FILL, args));
                cdp::wipe_json(args);
                if (!r) return std::unexpected(r.error());
                if (!truthy(*r, "ok"))
                    return std::unexpected(op_error(common::json::text_at(*r, "error") == "not_editable" ? "élément non modifiable"
                                                                                                      : "élément introuvable"));
                return "fill";
            } else if constexpr (std::is_same_v<T, action::Type>) {
                Json p{{"text", a.text}};
                auto r = call("Input.insertText", p);
                cdp::wipe_json(p);
                if (!r) return std::unexpected(r.error());
                return "type";
            } else if constexpr (std::is_same_v<T, action::Key>) {
                for (auto& ev : keys->events)
                    if (auto r = call("Input.dispatchKeyEvent", ev); !r) return std::unexpected(r.error());
                return "key";
            } else if constexpr (std::is_same_v<T, action::Scroll>) {
                const int dy = a.direction == "up" ? -300 : a.direction == "down" ? 300 : 0;
                const int dx = a.direction == "left" ? -300 : a.direction == "right" ? 300 : 0;
                auto r = call("Input.dispatchMouseEvent",
                              Json{{"type", "mouseWheel"}, {"x", 640}, {"y", 400}, {"deltaX", dx}, {"deltaY", dy}});
                if (!r) return std::unexpected(r.error());
                return "scroll";
            } else {
                Json args = target_args(a.target);
                args.push_back(false);
                auto probe = sh.eval_isolated(t, e, h->tab, page_script(UPLOAD_PROBE, args));
                if (!probe) return std::unexpected(probe.error());
                if (truthy(*probe, "framed")) return std::unexpected(op_error("la cible est dans un cadre : envoi impossible"));
                if (!truthy(*probe, "file"))
                    return std::unexpected(op_error(truthy(*probe, "many")
                                                        ? "plusieurs champs fichier près de cette cible — vise le champ lui-même (selector)"
                                                        : "aucun champ fichier trouvé à cet endroit (ni le champ, ni derrière ce bouton)"));
                if (a.files.size() > 1 && !truthy(*probe, "multiple"))
                    return std::unexpected(op_error("ce champ n'accepte qu'un fichier à la fois"));
                args.back() = true;
                auto handle = sh.eval_handle(t, e, h->tab, page_script(UPLOAD_PROBE, args));
                if (!handle) return std::unexpected(handle.error());
                if (!*handle) return std::unexpected(op_error("aucun champ fichier trouvé à cet endroit"));
                auto set = call("DOM.setFileInputFiles", Json{{"files", a.files}, {"objectId", **handle}});
                (void)call("Runtime.releaseObject", Json{{"objectId", **handle}});
                if (!set) return std::unexpected(set.error());
                common::log::info("navigateur: fichiers joints au champ", {{"agent", agent}, {"files", a.files.size()}});
                return "upload";
            }
        },
        action);
    if (!done) return std::unexpected(done.error());
    if (auto ok = sh.enforce_sites(t, e, h->tab, agent, *done); !ok) return std::unexpected(ok.error());
    common::log::info("navigateur: action faite", {{"agent", agent}, {"action", *done}});
    return {};
}

} // namespace dudove::browser::headless
