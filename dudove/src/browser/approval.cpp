/*
 * Reads the live page for a browser action and ties the owner's answer to digests of the input and
 * of what was read. context() and check_execution() both go through look(), so the state digested
 * at validation and the one digested at execution come from the same reading code. summary() and
 * detail() turn the ApprovalContext into card text, and grant_for() turns it into the grant that
 * check_execution() later compares. Screenshots, grants and the action journal are held by the
 * BrowserManager; the functions here keep no state between calls.
 */
#include "browser/approval.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>

#include "base/outside_text.hpp"
#include "browser/autonomy.hpp"
#include "browser/sites.hpp"
#include "browser/tools.hpp"
#include "common/crypto.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "policy/cards.hpp"
#include "policy/classify.hpp"
#include "store/store.hpp"

namespace dudove::browser::approval {

namespace log = common::log;
namespace text = common::text;
using common::json::Json;

namespace {

// Counted in Unicode scalars, not bytes. context() and detail() both enforce it, and TOO_LONG
// spells the figure out in words, so the two have to change together.
constexpr std::size_t MAX_TYPED_CHARS = 2000;
// Applied to the requested button text after its whitespace is collapsed; exactly 60 scalars still
// pass.
constexpr std::size_t MAX_BUTTON_CHARS = 60;

constexpr std::string_view PAGE_CHANGED = "la page a changé depuis la validation — redemande";
constexpr std::string_view NO_APPROVAL = "aucune validation humaine pour cette action — refusée";
constexpr std::string_view SITE_GONE = "site retiré depuis la validation (ou onglet hors de tes sites) — action refusée";
constexpr std::string_view NO_FIELD =
    "aucun champ actif identifiable ici : clique d'abord dans le champ, ou utilise browser_fill — saisie refusée";
constexpr std::string_view NO_POINT_CLICK =
    "sur le Mac, utilise browser_click_text (texte exact du bouton) : le clic par coordonnées y est refusé, le "
    "propriétaire ne verrait pas ce qui est visé";
constexpr std::string_view OFF_SITE = "cet onglet n'est pas sur un de tes sites autorisés — ferme-le ou ouvre un site autorisé";
constexpr std::string_view TOO_LONG = "texte trop long pour être validé : 2 000 caractères au plus par saisie — découpe-le";
constexpr std::string_view UNREADABLE_AGENT = "configuration de l'agent illisible : refusé par prudence";
constexpr std::string_view NOT_GRANTED = "navigateur non accordé à cet agent — demande au propriétaire";
constexpr std::string_view CHANGED_DURING_SHOT = "la page a changé pendant la capture — réessaie";
constexpr std::string_view NO_SUCH_TEXT =
    "aucun bouton ou lien visible dont le texte est exactement celui-ci (ou plusieurs) — rien cliqué. Relis la page "
    "(browser_read ou browser_screenshot) et reprends le texte exact d'un bouton visible, ou clique par coordonnées "
    "(browser_click).";

// Matched on the whole text, which makes these messages work as codes. A message missing from this
// list, or one built with fmt around a value, counts as a bad call.
constexpr std::array<std::string_view, 6> GATE_ERRORS = {PAGE_CHANGED, NO_APPROVAL, SITE_GONE,
                                                         NO_FIELD,     NO_UPLOAD,   NO_POINT_CLICK};
// Short names, without the tool prefix. context() turns down every other name before it loads the
// agent's record.
constexpr std::array<std::string_view, 6> ACTING = {"browser_click", "browser_click_text", "browser_fill",
                                                    "browser_type",  "browser_key",        "browser_upload"};

// The gate's own refusals are refusals of the action; anything else is a bad call.
common::Error refuse(std::string_view t) {
    // The wording decides the error kind. An off-site tab, for instance, gives invalid through
    // OFF_SITE at validation but forbidden through SITE_GONE at execution, although look() makes
    // the same check.
    return is_gate_error(t) ? common::Error::forbidden(std::string(t)) : common::Error::invalid(std::string(t));
}

// A non-object input, an absent key and a value that is not a string all give nullopt; a number is
// not converted.
std::optional<std::string> string_at(const Json& input, const char* key) {
    if (!input.is_object()) return std::nullopt;
    auto it = input.find(key);
    if (it == input.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::string sha_hex(std::string_view bytes) { return common::crypto::hex(common::crypto::sha256(bytes)); }

// Covers the C0 controls, DEL and the C1 range as well as format and invisible characters. Newline
// is below 0x20 and so counts as hidden, which is why shown_text() exempts it by hand.
bool hidden(char32_t c) {
    return (c < 0x20) || (c >= 0x7F && c <= 0x9F) || base::outside_text::is_format_char(c) ||
           base::outside_text::is_invisible(c);
}

// Control, format and invisible characters removed.
std::string visible(std::string_view s) {
    // Newlines and tabs are dropped without a space in their place, so "a\nb" becomes "ab".
    std::string out;
    std::size_t pos = 0;
    while (pos < s.size()) {
        char32_t c = text::next_scalar(s, pos);
        if (!hidden(c)) text::append_utf8(out, c);
    }
    return out;
}

// Turns each run of white space into one plain space, at the ends too: nothing is trimmed, so "
// Envoyer \n tout " becomes " Envoyer tout ". Requested text and page label must both pass through
// here before they are compared.
std::string collapse(std::string_view s) {
    std::string out;
    bool space = false;
    std::size_t pos = 0;
    while (pos < s.size()) {
        char32_t c = text::next_scalar(s, pos);
        if (text::is_white_space(c)) {
            space = true;
            continue;
        }
        if (space) out += ' ';
        space = false;
        text::append_utf8(out, c);
    }
    if (space) out += ' ';
    return out;
}

// These two tools carry free text, so they get the length limit, the card that shows the typed
// text, and no "always" rule.
bool text_entry(std::string_view tool) { return tool == "browser_fill" || tool == "browser_type"; }

// summary() puts labels and file names between « and ». Taking those marks out of the text itself
// keeps a page from closing the quotation early and adding words that look like the card's own.
std::string no_guillemets(std::string_view s) {
    return text::replace_all(text::replace_all(s, "«", ""), "»", "");
}

// Maps the tool's arguments to one of the target alternatives. browser_key and browser_type act on
// whatever has the focus, so they need no argument here; a missing argument or an unknown tool is
// an error, never a default target.
std::expected<ActTarget, common::Error> target_of(std::string_view tool, const Json& input) {
    if (tool == "browser_key" || tool == "browser_type") return target::Focused{};
    if (tool == "browser_fill") {
        auto s = string_at(input, "selector");
        if (!s) return std::unexpected(refuse("argument manquant : selector"));
        return target::Selector{*s};
    }
    if (tool == "browser_click") {
        // Both coordinates are checked before either is read. Integers and floats pass; a string
        // such as "12" is refused rather than converted.
        for (const char* key : {"x", "y"})
            if (!input.is_object() || !input.contains(key) || !input[key].is_number())
                return std::unexpected(refuse(fmt::format("argument manquant ou non numérique : {}", key)));
        return target::Point{input["x"].get<double>(), input["y"].get<double>()};
    }
    if (tool == "browser_click_text") {
        auto t = string_at(input, "text");
        if (!t) return std::unexpected(refuse("argument manquant : text"));
        return target::Text{*t};
    }
    if (tool == "browser_upload") return tools::upload_target_of(input);
    return std::unexpected(refuse(fmt::format("outil inconnu : {}", tool)));
}

// File fields have their own lookup in the backend. Both lookups yield TargetFacts, so callers
// handle uploads and other actions alike.
Result<TargetFacts> read_target(Backend& backend, const std::string& agent, const std::string& tab,
                                std::string_view tool, const ActTarget& target) {
    if (tool == "browser_upload") return backend.upload_target(agent, tab, target);
    return backend.label_info(agent, tab, target);
}

// Only a click by coordinates has a point to give to the screenshot; any other target gives
// nullopt.
std::optional<target::Point> point_of(const ActTarget& target) {
    if (auto p = std::get_if<target::Point>(&target)) return *p;
    return std::nullopt;
}

// Checks go from cheap to costly: arguments, what the backend can do, the tab's URL and site, the
// files, then the element itself. The caller passes its own off_site message, and staged is empty
// at validation, when the files are still read from the workspace.
std::expected<Seen, common::Error> look(sites::BrowserManager& manager, const std::string& agent, std::string_view tool,
                                        const Json& input, std::string_view off_site,
                                        const std::optional<UploadSeen>& staged) {
    auto tab = string_at(input, "tab");
    if (!tab) return std::unexpected(refuse("argument manquant : tab"));
    // Called for its validation alone; the action it builds is discarded.
    if (auto action = tools::action_of(tool, input); !action) return std::unexpected(action.error());
    auto target = target_of(tool, input);
    if (!target) return std::unexpected(target.error());
    auto backend = manager.backend();
    // These three checks come before any page read, so an action the backend cannot support is
    // refused without touching the tab.
    if (tool == "browser_click" && !backend->labels_at_point()) {
        log::warn("navigateur: clic par coordonnées refusé sur le Mac", {{"agent", agent}});
        return std::unexpected(refuse(NO_POINT_CLICK));
    }
    if (tool == "browser_type" && !backend->reads_fields()) {
        log::warn("navigateur: saisie dans le champ actif refusée sur le Mac", {{"agent", agent}});
        return std::unexpected(refuse(NO_FIELD));
    }
    if (tool == "browser_upload" && !backend->uploads_files()) {
        log::warn("navigateur: envoi de fichier refusé (pas encore sur le Mac)", {{"agent", agent}});
        return std::unexpected(refuse(NO_UPLOAD));
    }
    Seen seen;
    auto url = backend->current_url(agent, *tab);
    if (!url) return std::unexpected(url.error());
    seen.url = *url;
    // The site comes from the URL the tab shows now, not from the agent's input. It then becomes
    // the scope of the grant, of the rule digest and of the autonomy check.
    auto site = check_url(manager.effective_sites(agent), seen.url);
    if (!site) return std::unexpected(refuse(off_site));
    seen.site = *site;
    if (tool == "browser_upload") {
        // At execution the staged copy's own facts are used, so the digest describes that copy and
        // not what the workspace holds by then.
        if (staged) {
            seen.upload = *staged;
        } else {
            auto paths = upload::paths_arg(input);
            // A bad paths argument is carried over as a failed inspection, so both failures share
            // one log line and one refusal.
            auto inspected = paths ? upload::inspect(store::workspace(manager.home(), agent), *paths)
                                   : std::expected<UploadSeen, std::string>(std::unexpected(paths.error()));
            if (!inspected) {
                log::warn("navigateur: fichiers à envoyer refusés",
                          {{"agent", agent}, {"site", seen.site}, {"error", inspected.error()}});
                return std::unexpected(refuse(inspected.error()));
            }
            seen.upload = std::move(*inspected);
        }
    }
    // A failed read does not always refuse. Typing into an unreadable focused field is refused
    // where the backend has no labels at a point, and a text that is not found is refused where it
    // has them. Any other failure goes on with an empty page label and found left false.
    auto facts = read_target(*backend, agent, *tab, tool, *target);
    if (facts) {
        seen.target = *facts;
        seen.page_label = facts->label;
        seen.found = true;
    } else if (!backend->labels_at_point() && tool == "browser_type") {
        log::warn("navigateur: champ actif illisible sur le Mac — saisie refusée", {{"agent", agent}, {"site", seen.site}});
        return std::unexpected(refuse(NO_FIELD));
    } else if (backend->labels_at_point() && tool == "browser_click_text" &&
               facts.error().kind == common::ErrorKind::not_found) {
        // Only not_found ends here. Another error kind says nothing about whether the text exists,
        // so it falls through to the last branch.
        log::info("navigateur: texte introuvable sur la page — refus immédiat, sans validation",
                  {{"agent", agent}, {"tool", tool}, {"site", seen.site}, {"error", facts.error().text}});
        return std::unexpected(refuse(NO_SUCH_TEXT));
    } else {
        log::info("navigateur: libellé visé illisible — validation sans « Toujours »",
                  {{"agent", agent}, {"tool", tool}, {"site", seen.site}, {"error", facts.error().text}});
    }
    seen.secret = seen.target.secret;
    // Where the backend gives no labels at a point, the selector's wording is a second sign of a
    // secret field. It can only set the flag, never clear it.
    if (tool == "browser_fill" && !backend->labels_at_point())
        seen.secret = seen.secret || secret_selector(string_at(input, "selector").value_or(""));
    if (tool == "browser_click_text") {
        const std::string asked = collapse(string_at(input, "text").value_or(""));
        if (text::scalar_count(asked) > MAX_BUTTON_CHARS)
            return std::unexpected(
                refuse(fmt::format("texte du bouton trop long pour être validé ({} caractères au plus)", MAX_BUTTON_CHARS)));
        // Format and invisible characters are tested apart from browser_label(), so they are
        // refused even if that function were to leave them in place.
        const bool odd = std::ranges::any_of(text::to_u32(asked), [](char32_t c) {
            return base::outside_text::is_format_char(c) || base::outside_text::is_invisible(c);
        });
        // The requested text must equal its own normalised label. Otherwise the owner would read
        // one text on the card while the backend looks for another.
        if (permissions::browser_label(asked) != asked || odd)
            return std::unexpected(refuse("texte du bouton avec des caractères qui ne peuvent pas être montrés tels quels "
                                          "(*?[]()|«» ou invisibles) — refusé"));
        // For a click by text the label is what the agent asked for, while page_label keeps what
        // the page calls the element. Both enter the state digest, so a change in either one voids
        // the grant.
        seen.label = asked;
        seen.asked = true;
    } else {
        seen.label = seen.page_label;
    }
    seen.label_key = permissions::browser_label(seen.label);
    const std::string full = full_name(tool);
    // Either name is enough to mark the action as committing. A neutral requested text on an
    // element that the page names as a committing one still counts, and the empty object keeps the
    // input out of that second test. Uploads leave commit false.
    if (tool != "browser_upload")
        seen.commit = permissions::is_commit(full, seen.label, input) ||
                      permissions::is_commit(full, seen.page_label, Json::object());
    // Always true except for a click by text, where the page's name for the element has to equal
    // the requested text once white space is collapsed: a page label with two spaces between its
    // words still matches one space.
    const bool match = tool != "browser_click_text" || collapse(seen.page_label) == seen.label;
    // An empty rule_digest means no "always" rule can be offered or matched. Uploads, committing
    // actions, text entry, unreadable or mismatched labels and keys under 3 scalars stay without
    // one; a two-letter label key, for example, is validated each time unless the site is
    // autonomous.
    if (!seen.upload && !seen.commit && text::scalar_count(seen.label_key) >= 3 && backend->labels_at_point() &&
        !text_entry(tool) && match) {
        const auto kind = tool == "browser_key"          ? permissions::BrowserKind::Key
                          : tool == "browser_click_text" ? permissions::BrowserKind::Text
                                                         : permissions::BrowserKind::Page;
        const std::string key = tool == "browser_key" ? string_at(input, "key").value_or("") : std::string();
        // The kind keeps key presses, clicks by text and clicks on a page label apart. If no
        // digest can be made, the field stays empty, just as when the conditions above fail.
        seen.rule_digest = permissions::browser_digest(full, seen.site, kind, collapse(seen.label), key).value_or("");
    }
    // Logs the length of the page's label, not the label.
    if (tool == "browser_click_text" && !match && backend->labels_at_point())
        log::info("navigateur: la page nomme l'élément trouvé autrement que le texte demandé — validation sans « Toujours »",
                  {{"agent", agent}, {"tool", tool}, {"site", seen.site},
                   {"probe_chars", text::scalar_count(seen.page_label)}});
    return seen;
}

// Returns AUTONOMOUS, NOT_AUTONOMOUS or a Why value in one byte, which works as long as the Why
// values stay below 254. It only asks whether there is room under the limit; the action is counted
// when journal_autonomous() records it.
std::uint8_t autonomy_of(sites::BrowserManager& manager, const std::string& agent, std::string_view tool,
                         const Json& input, const Seen& seen) {
    if (!manager.is_autonomous(agent, seen.site)) return NOT_AUTONOMOUS;
    autonomy::AutonomyCheck check;
    check.selector = string_at(input, "selector");
    check.key = string_at(input, "key");
    check.tool = std::string(tool);
    check.url = seen.url;
    check.label = seen.label;
    check.page_label = seen.page_label;
    check.target = seen.target;
    check.found = seen.found;
    // Set only for uploads: 1 when every file has a media value, 0 as soon as one lacks it. Other
    // tools leave the check's default.
    if (seen.upload)
        check.files = std::ranges::all_of(seen.upload->files, [](const FileSeen& f) { return f.media.has_value(); }) ? 1 : 0;
    // Tested before the limit, so a protected action reports its own reason even when the limit
    // has been reached too.
    if (auto why = autonomy::protected_reason(check)) {
        log::info("navigateur: site autonome mais action protégée — validation",
                  {{"agent", agent}, {"tool", tool}, {"site", seen.site}, {"why", static_cast<int>(*why)}});
        return static_cast<std::uint8_t>(*why);
    }
    if (manager.actions().has_room(agent, seen.commit, manager.clock().now_ms())) return AUTONOMOUS;
    log::warn("navigateur: limite d'actions autonomes atteinte — validation",
              {{"agent", agent}, {"tool", tool}, {"site", seen.site}, {"commit", seen.commit}});
    return static_cast<std::uint8_t>(Why::Rate);
}

// Autonomous: journaled before it runs, with a screenshot when it commits.
std::expected<bool, common::Error> journal_autonomous(sites::BrowserManager& manager, const std::string& agent,
                                                      std::string_view tool, const Json& input, const Seen& seen) {
    std::optional<std::string> shot;
    // Other actions are journaled without an image and skip the second URL read.
    if (seen.commit) {
        auto backend = manager.backend();
        const std::string tab = string_at(input, "tab").value_or("");
        auto target = target_of(tool, input);
        auto image = backend->approval_shot(agent, tab, target ? point_of(*target) : std::nullopt);
        auto now_url = backend->current_url(agent, tab);
        // Read again after the capture: if the tab moved meanwhile, the image may show another
        // page and the checks made on the first one no longer hold. An unreadable URL is treated
        // the same way.
        if (!now_url || *now_url != seen.url) {
            log::warn("navigateur: page partie pendant la capture d'une action autonome — refusée",
                      {{"agent", agent}, {"tool", tool}, {"site", seen.site}});
            return std::unexpected(refuse(PAGE_CHANGED));
        }
        // A failed capture and a failed write end up in the same value. Neither stops the action;
        // its entry is just recorded without a shot.
        std::expected<fs::path, std::string> stored =
            image ? manager.shots().store(manager.state_dir(), *image)
                  : std::expected<fs::path, std::string>(std::unexpected(image.error().text));
        // The journal keeps the file's stem, without directory or extension.
        if (stored) shot = text::utf8_lossy(stored->stem().native());
        else log::info("navigateur: action autonome sans capture", {{"agent", agent}, {"error", stored.error()}});
    }
    // The label goes through the manager's mask before it reaches the journal. For an upload it
    // reads as the file names, an arrow, then the field's label.
    const std::string label =
        seen.upload ? manager.mask(permissions::browser_label(seen.upload->names()) + " → " + seen.label_key)
                    : manager.mask(seen.label_key);
    auto entry = ActionEntry::make(seen.site, tool, label, seen.url, seen.commit, seen.asked, shot,
                                   manager.clock().now_ms());
    // The entry must be recorded before true is returned, so an autonomous action that cannot be
    // journaled does not run.
    if (auto recorded = manager.actions().record(manager.state_dir(), agent, entry); !recorded) {
        log::warn("navigateur: action autonome non journalisée — refusée",
                  {{"agent", agent}, {"tool", tool}, {"site", seen.site}, {"error", recorded.error()}});
        return std::unexpected(refuse(NO_APPROVAL));
    }
    log::info("navigateur: action autonome", {{"agent", agent}, {"tool", tool}, {"site", seen.site}, {"id", entry.id},
                                              {"commit", seen.commit}, {"label_chars", text::scalar_count(label)}});
    return true;
}

} // namespace

// The result is a view into the caller's string and must not outlive it.
std::string_view short_name(std::string_view tool) {
    if (tool.size() >= permissions::OWN_TOOL_PREFIX.size() && tool.starts_with(permissions::OWN_TOOL_PREFIX))
        tool.remove_prefix(permissions::OWN_TOOL_PREFIX.size());
    return tool;
}

// A name that already has the prefix comes back unchanged, so action_sha() gives one digest for
// the short and the full form.
std::string full_name(std::string_view tool) {
    if (tool.starts_with(permissions::OWN_TOOL_PREFIX)) return std::string(tool);
    return std::string(permissions::OWN_TOOL_PREFIX) + std::string(tool);
}

bool is_gate_error(std::string_view t) { return std::ranges::find(GATE_ERRORS, t) != GATE_ERRORS.end(); }

// Looks for these words anywhere in the lowercased selector: "#cardNumber" matches through "card".
// On the card, a match replaces the typed text with its length.
bool secret_selector(std::string_view selector) {
    const std::string s = text::to_lower(selector);
    for (std::string_view w : {"password", "passwd", "pwd", "mot-de-passe", "motdepasse", "otp", "one-time", "cvc",
                               "cvv", "cc-number", "card"})
        if (s.find(w) != std::string::npos) return true;
    return false;
}

// Works recursively: object keys are sorted at every level, while arrays keep their order because
// there it carries meaning. For example {"y":20.0,"x":100} gives {"x":100,"y":20}. Any change to
// this format changes every action digest and leaves pending grants unmatched.
std::string canonical(const Json& v) {
    if (v.is_object()) {
        std::vector<std::pair<std::string_view, const Json*>> entries;
        for (auto it = v.begin(); it != v.end(); ++it) entries.emplace_back(it.key(), &it.value());
        std::ranges::sort(entries, [](const auto& a, const auto& b) { return a.first < b.first; });
        std::string out = "{";
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (i) out += ',';
            out += common::json::compact(Json(std::string(entries[i].first)));
            out += ':';
            out += canonical(*entries[i].second);
        }
        return out + "}";
    }
    if (v.is_array()) {
        std::string out = "[";
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (i) out += ',';
            out += canonical(v[i]);
        }
        return out + "]";
    }
    if (v.is_number_float()) {
        // One side may carry 100 where the other carries 100.0.
        const double d = v.get<double>();
        // The bound lies just under 2^53, where doubles still hold every integer exactly and the
        // cast cannot overflow. 100.0 prints as 100, while 12.5, larger values and non-finite ones
        // go to the ordinary JSON writer.
        if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.0e15)
            return fmt::format("{}", static_cast<std::int64_t>(d));
    }
    return common::json::compact(v);
}

std::string input_sha(const Json& input) { return sha_hex(canonical(input)); }

// The tool's name is part of the digest, so a grant for one tool cannot serve another with the
// same input. The input includes the tab, which binds the grant to that tab as well.
std::string action_sha(std::string_view tool, const Json& input) {
    return sha_hex(full_name(tool) + "\n" + input_sha(input));
}

// The labels come from the page or the agent and may hold newlines. Hashing each one first gives
// fixed-length lines, so text cannot slide from one field into the next and produce the same
// digest.
std::string page_sha(std::string_view url, std::string_view label_key, std::string_view page_label) {
    return sha_hex(fmt::format("{}\n{}\n{}", url, sha_hex(label_key), sha_hex(page_label)));
}

// Without files this is the page digest itself. With files their digest is mixed in, so a file
// changed after validation no longer matches the grant.
std::string state_sha(std::string_view url, std::string_view label_key, std::string_view page_label,
                      const std::optional<UploadSeen>& upload) {
    const std::string page = page_sha(url, label_key, page_label);
    if (!upload) return page;
    return sha_hex(fmt::format("{}\nupload\n{}", page, upload->digest));
}

std::pair<std::string, std::size_t> shown_text(std::string_view t) {
    std::string kept;
    std::size_t removed = 0;
    std::size_t pos = 0;
    while (pos < t.size()) {
        char32_t c = text::next_scalar(t, pos);
        // Newline is kept because the lines are split on it below. For "a\r\nb" the carriage
        // return is dropped and counted, giving "│ a" and "│ b" with 1 removed.
        if (c != U'\n' && hidden(c)) {
            ++removed;
            continue;
        }
        text::append_utf8(kept, c);
    }
    std::string out;
    bool first = true;
    for (std::string_view line : text::split(kept, '\n')) {
        if (!first) out += '\n';
        first = false;
        // The bar marks every line as quoted text, so typed lines cannot pass for lines of the
        // card.
        out += "│ ";
        out += line;
    }
    return {out, removed};
}

// Runs before the owner is asked. Nothing is clicked or typed here: the result carries what the
// card needs and the same labels, URL and file facts that grant_for() will digest.
std::expected<ApprovalContext, common::Error> context(sites::BrowserManager& manager, std::string_view agent_view,
                                                      std::string_view tool_name, const Json& input) {
    const std::string agent(agent_view);
    const std::string_view tool = short_name(tool_name);
    if (std::ranges::find(ACTING, tool) == ACTING.end())
        return std::unexpected(refuse(fmt::format("outil inconnu : {}", tool)));
    auto record = store::get(manager.home(), agent);
    if (!record) return std::unexpected(refuse(UNREADABLE_AGENT));
    if (!record->browser_enabled) {
        log::warn("navigateur: action refusée sans validation (navigateur non accordé)", {{"agent", agent}, {"tool", tool}});
        return std::unexpected(common::Error::forbidden(std::string(NOT_GRANTED)));
    }
    auto tab = string_at(input, "tab");
    if (!tab) return std::unexpected(refuse("argument manquant : tab"));
    // The length is logged for any tool with a text argument, but the limit applies only to fill
    // and type: 2000 scalars pass, 2001 are refused before the page is read.
    if (auto typed = string_at(input, "text")) {
        const std::size_t chars = text::scalar_count(*typed);
        log::info("navigateur: texte de l'action (longueur seulement)", {{"agent", agent}, {"tool", tool}, {"chars", chars}});
        if (text_entry(tool) && chars > MAX_TYPED_CHARS) {
            log::warn("navigateur: saisie trop longue pour être montrée — refusée",
                      {{"agent", agent}, {"tool", tool}, {"chars", chars}});
            return std::unexpected(refuse(TOO_LONG));
        }
    }
    auto seen = look(manager, agent, tool, input, OFF_SITE, std::nullopt);
    if (!seen) {
        log::warn("navigateur: action refusée avant validation", {{"agent", agent}, {"tool", tool}, {"error", seen.error().text}});
        return std::unexpected(seen.error());
    }
    // Autonomy and the "always" rule are evaluated separately; either one is enough to skip the
    // screenshot below.
    const std::uint8_t byte = autonomy_of(manager, agent, tool, input, *seen);
    const bool free = permissions::classify_browser(full_name(tool), seen->rule_digest, record->free_patterns) ==
                      permissions::Class::Free;
    ApprovalContext out;
    out.site = seen->site;
    out.url = seen->url;
    out.label = seen->label;
    out.page_label = seen->page_label;
    out.rule_digest = seen->rule_digest;
    out.upload = seen->upload;
    out.commit = seen->commit;
    out.secret = seen->secret;
    out.asked = seen->asked;
    out.tab = *tab;
    // The capture is taken only when the owner will have to look at it.
    if (byte != AUTONOMOUS && !free) {
        auto backend = manager.backend();
        auto target = target_of(tool, input);
        if (!target) return std::unexpected(target.error());
        auto image = backend->approval_shot(agent, *tab, point_of(*target));
        if (!image)
            log::warn("navigateur: capture pour la validation impossible",
                      {{"agent", agent}, {"tool", tool}, {"site", seen->site}, {"error", image.error().text}});
        // The image must show the page that was read, so the URL is compared again once it is
        // taken. An unreadable URL is compared as an empty string.
        if (backend->current_url(agent, *tab).value_or("") != seen->url) {
            log::warn("navigateur: la page a changé pendant la capture — capture jetée, action refusée",
                      {{"agent", agent}, {"tool", tool}, {"site", seen->site}});
            return std::unexpected(refuse(CHANGED_DURING_SHOT));
        }
        // The URL can stay the same while the element under the target changes. A failed second
        // read counts as an empty label, so it passes only if the first label was empty too.
        // Backends without labels at a point skip this comparison.
        if (backend->labels_at_point()) {
            auto again = read_target(*backend, agent, *tab, tool, *target);
            if ((again ? again->label : std::string()) != seen->page_label) {
                log::warn("navigateur: l'élément visé a changé pendant la capture — capture jetée, action refusée",
                          {{"agent", agent}, {"tool", tool}, {"site", seen->site}});
                return std::unexpected(refuse(CHANGED_DURING_SHOT));
            }
        }
        if (image) {
            // Stored only after both comparisons, so a rejected capture is not written. If the
            // capture or the write fails, the card goes out without an image.
            auto stored = manager.shots().store(manager.state_dir(), *image);
            if (stored) out.shot = *stored;
            else log::warn("navigateur: capture non enregistrée — validation sans image", {{"agent", agent}, {"error", stored.error()}});
        }
    }
    out.autonomous = byte == AUTONOMOUS;
    // NOT_AUTONOMOUS here means there is no reason to show, and it covers both an autonomous
    // action and a site without autonomy.
    out.why = out.autonomous ? NOT_AUTONOMOUS : byte;
    log::info("navigateur: contexte de validation d'une action",
              {{"agent", agent}, {"tool", tool}, {"site", out.site}, {"label_chars", text::scalar_count(out.label)},
               {"commit", out.commit}, {"always_possible", !out.rule_digest.empty()}, {"free", free},
               {"shot", out.shot.has_value()}});
    return out;
}

std::string summary(std::string_view tool_name, const Json& input, const ApprovalContext& c) {
    const std::string_view tool = short_name(tool_name);
    std::string_view rest = c.url;
    if (auto at = rest.find("://"); at != std::string_view::npos) {
        rest.remove_prefix(at + 3);
        // A URL that carries another one in its query is cut before the inner "://", so the inner
        // host does not appear on the card as if it were the place visited.
        if (auto second = rest.find("://"); second != std::string_view::npos) rest = rest.substr(0, second);
    }
    // Cleaned before it is cut, so hidden characters do not use up the 80 scalars. If nothing is
    // left, the site's name stands in.
    std::string where(text::take_scalars(visible(rest), 80));
    if (where.empty()) where = c.site;
    const std::string label = no_guillemets(permissions::browser_label(c.label));
    const std::string page_label = no_guillemets(permissions::browser_label(c.page_label));
    // Why::Rate is treated as the highest reason. A Why numbered above it would give no note, as
    // AUTONOMOUS and NOT_AUTONOMOUS do.
    const std::string why_note =
        c.why == NOT_AUTONOMOUS || c.why > static_cast<std::uint8_t>(Why::Rate)
            ? std::string()
            : fmt::format(" — validation requise même en autonomie : {}", why_text(static_cast<Why>(c.why)));
    if (c.upload) {
        const std::string field = label.empty() ? std::string("champ fichier") : fmt::format("« {} »", label);
        return fmt::format("{} sur {} : envoi de {} fichier(s) vers {} — {}{}", tool, where, c.upload->files.size(), field,
                           no_guillemets(c.upload->names()), why_note);
    }
    std::string target;
    // The card says that this text comes from the agent, and adds the page's own name for the
    // element when the two differ after the same normalisation.
    if (c.asked) {
        target = fmt::format("bouton dont le texte est exactement « {} » (texte demandé par l'agent)", label);
        if (!page_label.empty() && page_label != label)
            target += fmt::format(" — la page nomme l'élément trouvé « {} »", page_label);
    } else if (text_entry(tool)) {
        target = fmt::format("champ « {} »", label.empty() ? std::string("champ sans nom") : label);
    } else {
        target = label.empty() ? std::string("(libellé inconnu)") : fmt::format("libellé lu sur la page « {} »", label);
    }
    std::string key_note;
    if (tool == "browser_key")
        key_note = fmt::format(" — touche {}", text::take_scalars(visible(string_at(input, "key").value_or("")), 40));
    const std::string commit_note = c.commit ? " — action qui engage (publication/envoi/achat)" : "";
    return fmt::format("{} sur {} : {}{}{}{}", tool, where, target, key_note, commit_note, why_note);
}

std::expected<std::string, common::Error> detail(std::string_view tool_name, const Json& input, const ApprovalContext& c) {
    const std::string_view tool = short_name(tool_name);
    if (c.upload) {
        std::string lines;
        for (const auto& line : c.upload->lines()) {
            if (!lines.empty()) lines += '\n';
            lines += "│ " + line;
        }
        return fmt::format("onglet : {}\nfichiers (type lu sur les octets) :\n{}", c.tab, lines);
    }
    if (text_entry(tool)) {
        std::string out = fmt::format("onglet : {}", c.tab);
        if (auto selector = string_at(input, "selector"))
            out += fmt::format("\nsélecteur : {}", text::take_scalars(visible(*selector), 200));
        out += '\n';
        const std::string typed = string_at(input, "text").value_or("");
        const std::size_t n = text::scalar_count(typed);
        // Checked here again because this function takes the input directly and does not rely on
        // context() having run on it.
        if (n > MAX_TYPED_CHARS) return std::unexpected(refuse(TOO_LONG));
        // Returns before the text is rendered: for a secret field the card holds the tab, the
        // selector and a character count.
        if (c.secret) return out + fmt::format("(texte masqué, {} caractères)", n);
        auto [shown, removed] = shown_text(typed);
        // The count covers the whole text, including the characters left out of the display,
        // because those would be typed as well.
        out += fmt::format("texte à saisir ({} caractères) :\n{}", n, shown);
        if (removed > 0)
            out += fmt::format("\n⚠️ {} caractère(s) invisible(s) ou de contrôle retiré(s) de l'affichage — ils seraient saisis",
                               removed);
        return out;
    }
    return permissions::detail(full_name(tool), input);
}

// The context carries the label but not its key, so browser_label() is applied again to rebuild
// what look() put in label_key. The scope and both digests must be built exactly as
// check_execution() builds them, or no grant would ever match.
permissions::Grant grant_for(std::string_view agent, std::string_view tool, const Json& input, const ApprovalContext& c,
                             std::int64_t now_ms) {
    return {std::string(agent), fmt::format("browser:{}", c.site), action_sha(tool, input),
            state_sha(c.url, permissions::browser_label(c.label), c.page_label, c.upload), now_ms};
}

std::expected<bool, common::Error> check_execution(sites::BrowserManager& manager, std::string_view agent_view,
                                                   std::string_view tool_name, const Json& input,
                                                   const std::optional<UploadSeen>& staged) {
    const std::string agent(agent_view);
    const std::string_view tool = short_name(tool_name);
    std::optional<permissions::Grant> grant;
    // Taken before anything below can fail, so a call refused for a missing staged copy or an
    // unreadable tab has still used up its grant. Without a registry, only a rule or the site's
    // autonomy can let the action through.
    if (auto registry = manager.approvals())
        if (auto taken = registry->take_grant(manager.clock().now_ms(), agent, action_sha(tool, input)))
            grant = std::move(taken->second);
    if (tool == "browser_upload" && !staged) {
        log::warn("navigateur: envoi sans copie préparée — refusé", {{"agent", agent}});
        return std::unexpected(refuse(NO_APPROVAL));
    }
    // The page is read afresh; nothing from the validation is reused except through the grant's
    // digests.
    auto seen = look(manager, agent, tool, input, SITE_GONE, staged);
    if (!seen) {
        log::warn("navigateur: action refusée à l'exécution",
                  {{"agent", agent}, {"tool", tool}, {"granted", grant.has_value()}, {"error", seen.error().text}});
        return std::unexpected(seen.error());
    }
    // Loaded again so that the agent's "always" patterns apply as they stand now, not as they
    // stood at validation.
    auto record = store::get(manager.home(), agent);
    if (!record) return std::unexpected(refuse(UNREADABLE_AGENT));
    // Comes before the grant comparison, so an action covered by a rule passes even if the page
    // state differs from the one the grant recorded.
    if (permissions::classify_browser(full_name(tool), seen->rule_digest, record->free_patterns) ==
        permissions::Class::Free) {
        log::info("navigateur: action permise par une règle « Toujours »", {{"agent", agent}, {"tool", tool}, {"site", seen->site}});
        return false;
    }
    if (grant) {
        const bool same_site = grant->target == "browser:" + seen->site;
        // The state digest covers the URL, both labels and any files. A page that moved to another
        // URL on the same site therefore fails here even though same_site holds.
        if (same_site && grant->sha == state_sha(seen->url, seen->label_key, seen->page_label, seen->upload)) {
            log::info("navigateur: action conforme à la validation — accord consommé",
                      {{"agent", agent}, {"tool", tool}, {"site", seen->site}});
            return false;
        }
        log::warn("navigateur: la page a changé depuis la validation — accord consommé, action refusée",
                  {{"agent", agent}, {"tool", tool}, {"site", seen->site}, {"same_site", same_site}});
        // A grant that no longer matches ends the call; the site's autonomy is not tried as a
        // fallback.
        return std::unexpected(refuse(PAGE_CHANGED));
    }
    // Nobody can be asked at this point, so a protected action or a reached limit becomes a
    // refusal instead of a request for validation.
    if (autonomy_of(manager, agent, tool, input, *seen) != AUTONOMOUS) {
        log::warn("navigateur: action sans validation humaine — refusée", {{"agent", agent}, {"tool", tool}, {"site", seen->site}});
        return std::unexpected(refuse(NO_APPROVAL));
    }
    return journal_autonomous(manager, agent, tool, input, *seen);
}

} // namespace dudove::browser::approval
