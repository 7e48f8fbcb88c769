#include "browser/tools.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/outside_text.hpp"
#include "browser/approval.hpp"
#include "browser/sites.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/url.hpp"
#include "policy/cards.hpp"
#include "store/store.hpp"

namespace dudove::browser::tools {

namespace log = common::log;
namespace text = common::text;
using common::json::Json;

namespace {

constexpr std::array<std::string_view, 12> KNOWN = {
    "browser_open",      "browser_tabs",  "browser_read",       "browser_screenshot", "browser_close_tab",
    "browser_scroll",    "browser_click", "browser_click_text", "browser_fill",       "browser_type",
    "browser_key",       "browser_upload"};
constexpr std::array<std::string_view, 6> ACTING = {"browser_click", "browser_click_text", "browser_fill",
                                                    "browser_type",  "browser_key",        "browser_upload"};

constexpr std::string_view NOT_GRANTED = "navigateur non accordé à cet agent — demande au propriétaire";
constexpr std::string_view AUTONOMOUS_LINE = "[mode autonome sur ce site — action journalisée, sans validation]";
constexpr std::string_view TAB_OFF_SITE =
    "cet onglet n'est pas sur un de tes sites autorisés — ferme-le ou ouvre un site autorisé";
constexpr std::size_t ONE_LINE_CHARS = 300;

common::Error invalid(std::string t) { return common::Error::invalid(std::move(t)); }

std::optional<std::string> string_at(const Json& args, const char* key) {
    if (!args.is_object()) return std::nullopt;
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::expected<std::string, common::Error> need(const Json& args, const char* key) {
    if (auto s = string_at(args, key)) return *s;
    return std::unexpected(invalid(fmt::format("argument manquant : {}", key)));
}

std::expected<double, common::Error> number(const Json& args, const char* key) {
    if (args.is_object())
        if (auto it = args.find(key); it != args.end() && it->is_number()) return it->get<double>();
    return std::unexpected(invalid(fmt::format("argument manquant ou non numérique : {}", key)));
}

bool present(const Json& args, const char* key) {
    if (!args.is_object()) return false;
    auto it = args.find(key);
    return it != args.end() && !it->is_null();
}

std::string short_of(std::string_view name) {
    constexpr std::string_view prefix = permissions::OWN_TOOL_PREFIX;
    if (name.size() > 20 && name.substr(0, prefix.size()) == prefix) name.remove_prefix(prefix.size());
    return std::string(name);
}

} // namespace

std::optional<std::string> short_name(std::string_view name) {
    std::string s = short_of(name);
    if (std::ranges::find(KNOWN, s) == KNOWN.end()) return std::nullopt;
    return s;
}

bool is_act(std::string_view name) { return std::ranges::find(ACTING, short_of(name)) != ACTING.end(); }

std::string host_of(std::string_view url) {
    auto parsed = common::url::parse(url);
    if (!parsed || !parsed->host || parsed->host->empty()) return "-";
    return *parsed->host;
}

std::string one_line(std::string_view t) {
    std::string out;
    std::size_t pos = 0;
    while (pos < t.size()) {
        char32_t c = text::next_scalar(t, pos);
        if (c == U'\n' || c == U'\r' || c == 0x2028 || c == 0x2029 || c == 0x85) c = U' ';
        text::append_utf8(out, c);
    }
    return std::string(text::take_scalars(out, ONE_LINE_CHARS));
}

std::string quote(std::string_view t) {
    const std::string neutral = base::outside_text::neutralize(t);
    std::string body;
    bool first = true;
    for (std::string_view line : text::split(neutral, '\n')) {
        if (!first) body += '\n';
        first = false;
        body += "│ ";
        body += line;
    }
    return fmt::format("{}\n{}\n{}", QUOTE_OPEN, body, QUOTE_CLOSE);
}

std::expected<ActTarget, common::Error> upload_target_of(const Json& args) {
    const auto selector = string_at(args, "selector");
    const bool x = present(args, "x"), y = present(args, "y");
    if (selector && !x && !y && !text::trim(*selector).empty() && text::scalar_count(*selector) <= 500)
        return target::Selector{*selector};
    if (!selector && x && y) {
        auto px = number(args, "x");
        if (!px) return std::unexpected(px.error());
        auto py = number(args, "y");
        if (!py) return std::unexpected(py.error());
        return target::Point{*px, *py};
    }
    return std::unexpected(
        invalid("donne la cible : selector (CSS) OU x et y (bouton « ajouter une photo » ou champ fichier)"));
}

std::expected<Action, common::Error> action_of(std::string_view tool, const Json& args) {
    if (tool == "browser_click") {
        auto x = number(args, "x");
        if (!x) return std::unexpected(x.error());
        auto y = number(args, "y");
        if (!y) return std::unexpected(y.error());
        return action::Click{*x, *y};
    }
    if (tool == "browser_click_text") {
        auto t = need(args, "text");
        if (!t) return std::unexpected(t.error());
        return action::ClickText{*t};
    }
    if (tool == "browser_fill") {
        auto s = need(args, "selector");
        if (!s) return std::unexpected(s.error());
        auto t = need(args, "text");
        if (!t) return std::unexpected(t.error());
        return action::Fill{*s, *t};
    }
    if (tool == "browser_type" || tool == "browser_key" || tool == "browser_scroll") {
        const char* key = tool == "browser_type" ? "text" : tool == "browser_key" ? "key" : "direction";
        auto v = need(args, key);
        if (!v) return std::unexpected(v.error());
        if (tool == "browser_type") return action::Type{*v};
        if (tool == "browser_key") return action::Key{*v};
        return action::Scroll{*v};
    }
    if (tool == "browser_upload") {
        auto target = upload_target_of(args);
        if (!target) return std::unexpected(target.error());
        auto paths = upload::paths_arg(args);
        if (!paths) return std::unexpected(invalid(paths.error()));
        return action::Upload{*target, *paths};
    }
    return std::unexpected(invalid(fmt::format("outil inconnu : {}", tool)));
}

std::expected<std::string, common::Error> tab_on_site(Backend& backend, const std::string& agent, const std::string& tab,
                                                      const std::vector<std::string>& sites, std::string& site_label) {
    auto url = backend.current_url(agent, tab);
    if (!url) return std::unexpected(url.error());
    site_label = host_of(*url);
    if (*url == "about:blank") return *url;
    if (!check_url(sites, *url)) return std::unexpected(invalid(std::string(TAB_OFF_SITE)));
    return strip_url(*url);
}

std::expected<bool, common::Error> act_gate_with(sites::BrowserManager& manager, std::string_view agent,
                                                 std::string_view tool, const Json& args,
                                                 const std::optional<UploadSeen>& seen) {
    if (!is_act(tool)) return false;
    return approval::check_execution(manager, agent, tool, args, seen);
}

std::expected<ToolReply, common::Error> execute(sites::BrowserManager& manager, std::string_view agent_view,
                                                std::string_view tool, const Json& args,
                                                const std::optional<Staged>& staged) {
    const std::string agent(agent_view);
    const std::vector<std::string> sites = manager.effective_sites(agent);
    auto backend = manager.backend();
    std::string site_label = "-";
    auto body = [&]() -> std::expected<ToolReply, common::Error> {
        if (tool == "browser_open") {
            auto url = need(args, "url");
            if (!url) return std::unexpected(url.error());
            site_label = host_of(*url);
            auto site = check_url(sites, *url);
            if (!site) return std::unexpected(site.error());
            auto tab = backend->open(agent, *url);
            if (!tab) return std::unexpected(tab.error());
            std::string reply = quote(fmt::format("onglet : {}\nadresse : {}\ntitre : {}", tab->id, strip_url(tab->url),
                                                  one_line(tab->title)));
            if (manager.copies() && manager.cookies_for(*site).empty())
                reply += "\n(connexion pas encore copiée : page vue sans ton compte)";
            if (tab->loading) {
                log::info("navigateur: onglet rendu, page encore en chargement", {{"agent", agent}, {"site", *site}});
                reply += "\n(la page charge encore : attends quelques secondes avant de la lire)";
            }
            return Text{reply};
        }
        if (tool == "browser_tabs") {
            auto tabs = backend->tabs(agent);
            if (!tabs) return std::unexpected(tabs.error());
            if (tabs->empty()) return Text{"aucun onglet ouvert"};
            std::string lines;
            for (const auto& t : *tabs) {
                if (!lines.empty()) lines += '\n';
                lines += fmt::format("onglet : {} · {} · {}", t.id, strip_url(t.url), one_line(t.title));
            }
            return Text{quote(lines)};
        }
        auto tab = need(args, "tab");
        if (!tab) return std::unexpected(tab.error());
        if (tool == "browser_read") {
            if (auto on = tab_on_site(*backend, agent, *tab, sites, site_label); !on) return std::unexpected(on.error());
            auto page = backend->read(agent, *tab);
            if (!page) return std::unexpected(page.error());
            if (!url_allowed(sites, page->url)) {
                site_label = host_of(page->url);
                return std::unexpected(invalid("la page a quitté les sites autorisés — onglet remis à zéro"));
            }
            return Text{quote(fmt::format("adresse : {}\ntitre : {}\n\n{}", strip_url(page->url), one_line(page->title),
                                          page->text))};
        }
        if (tool == "browser_screenshot") {
            if (auto on = tab_on_site(*backend, agent, *tab, sites, site_label); !on) return std::unexpected(on.error());
            auto png = backend->screenshot(agent, *tab);
            if (!png) return std::unexpected(png.error());
            if (png->size() <= SHOT_MAX) return Image{std::move(*png)};
            log::info("navigateur: capture PNG trop lourde — refaite en JPEG", {{"agent", agent}, {"bytes", png->size()}});
            auto jpeg = backend->screenshot_jpeg(agent, *tab, 70);
            if (!jpeg) return std::unexpected(jpeg.error());
            if (auto on = tab_on_site(*backend, agent, *tab, sites, site_label); !on) return std::unexpected(on.error());
            if (jpeg->size() > SHOT_MAX)
                return std::unexpected(invalid("capture trop lourde même en JPEG — lis la page avec browser_read"));
            return Image{std::move(*jpeg)};
        }
        if (tool == "browser_close_tab") {
            if (auto closed = backend->close(agent, *tab); !closed) return std::unexpected(closed.error());
            return Text{"onglet fermé"};
        }
        if (is_act(tool) || tool == "browser_scroll") {
            auto action = action_of(tool, args);
            if (!action) return std::unexpected(action.error());
            if (auto* up = std::get_if<action::Upload>(&*action)) {
                if (!staged) return std::unexpected(invalid("envoi de fichier sans copie préparée — refusé"));
                up->files.clear();
                for (const auto& f : staged->files) up->files.push_back(f.string());
            }
            if (tool == "browser_fill" || tool == "browser_type")
                log::info("navigateur: texte à saisir",
                          {{"agent", agent}, {"tool", tool}, {"chars", text::scalar_count(string_at(args, "text").value_or(""))}});
            if (auto on = tab_on_site(*backend, agent, *tab, sites, site_label); !on) return std::unexpected(on.error());
            if (auto done = backend->act(agent, *tab, *action); !done) return std::unexpected(done.error());
            auto now = tab_on_site(*backend, agent, *tab, sites, site_label);
            if (!now) return std::unexpected(now.error());
            return Text{"fait — page actuelle :\n" + quote(fmt::format("adresse : {}", *now))};
        }
        return std::unexpected(invalid(fmt::format("outil inconnu : {}", tool)));
    };
    auto result = body();
    if (!result) {
        log::warn("navigateur: outil", {{"agent", agent}, {"tool", tool}, {"site", site_label}, {"outcome", "refusé"},
                                        {"error", result.error().text}});
        return std::unexpected(common::Error{result.error().kind, manager.mask(result.error().text)});
    }
    if (auto* t = std::get_if<Text>(&*result)) {
        log::info("navigateur: outil", {{"agent", agent}, {"tool", tool}, {"site", site_label}, {"outcome", "ok"},
                                        {"chars", text::scalar_count(t->text)}});
        return Text{manager.mask(t->text)};
    }
    log::info("navigateur: outil", {{"agent", agent}, {"tool", tool}, {"site", site_label}, {"outcome", "ok"},
                                    {"bytes", std::get<Image>(*result).bytes.size()}});
    return result;
}

std::expected<ToolReply, common::Error> run(sites::BrowserManager& manager, std::string_view agent_view,
                                            std::string_view tool_name, const Json& args) {
    const std::string agent(agent_view);
    auto known = short_name(tool_name);
    if (!known) {
        log::warn("navigateur: outil inconnu refusé", {{"agent", agent}});
        return std::unexpected(invalid("outil du navigateur inconnu"));
    }
    const std::string& tool = *known;
    auto record = store::get(manager.home(), agent);
    if (!record || !record->browser_enabled) {
        log::warn("navigateur: outil refusé (navigateur non accordé)", {{"agent", agent}, {"tool", tool}});
        return std::unexpected(common::Error::forbidden(std::string(NOT_GRANTED)));
    }
    auto autonomous_first = [](std::expected<ToolReply, common::Error> r, bool autonomous) {
        if (r && autonomous)
            if (auto* t = std::get_if<Text>(&*r)) t->text = fmt::format("{}\n{}", AUTONOMOUS_LINE, t->text);
        return r;
    };
    if (tool != "browser_upload") {
        auto gate = act_gate_with(manager, agent, tool, args, std::nullopt);
        if (!gate) return std::unexpected(gate.error());
        return autonomous_first(execute(manager, agent, tool, args, std::nullopt), *gate);
    }
    auto paths = upload::paths_arg(args);
    if (!paths) return std::unexpected(invalid(paths.error()));
    if (auto target = upload_target_of(args); !target) return std::unexpected(target.error());
    if (!manager.backend()->uploads_files()) {
        log::warn("navigateur: envoi de fichier refusé (backend sans envoi : Mac)", {{"agent", agent}});
        return std::unexpected(common::Error::forbidden(std::string(NO_UPLOAD)));
    }
    auto staged = upload::stage(manager.state_dir(), store::workspace(manager.home(), agent), *paths,
                                manager.clock().now_ms());
    if (!staged) {
        log::warn("navigateur: fichiers à envoyer refusés", {{"agent", agent}, {"error", staged.error()}});
        return std::unexpected(invalid(staged.error()));
    }
    auto& [copies, seen] = *staged;
    auto gate = act_gate_with(manager, agent, tool, args, seen);
    if (!gate) {
        upload::remove_staged(copies.dir);
        return std::unexpected(gate.error());
    }
    auto done = execute(manager, agent, tool, args, copies);
    if (!done) {
        upload::remove_staged(copies.dir);
        return done;
    }
    if (auto* t = std::get_if<Text>(&*done))
        t->text = fmt::format("{}\nfichiers joints : {} — ils partent quand tu publies (vérifie l'aperçu avec browser_screenshot)",
                              t->text, manager.mask(seen.names()));
    return autonomous_first(std::move(done), *gate);
}

} // namespace dudove::browser::tools
