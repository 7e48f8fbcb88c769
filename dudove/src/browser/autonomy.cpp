/*
 * Decides whether an agent's browser action may run without the owner, and counts and journals
 * autonomous actions. protected_reason takes an AutonomyCheck, tests the address, then the target
 * and its labels, and returns the first rule hit. ActionLog keeps two hourly windows per agent in
 * memory beside a JSON-lines file, all under one mutex; has_room reserves nothing, so record
 * checks again before it appends. The BrowserManager methods store the per-site switch as a list
 * of manual sites, so a granted site is autonomous until it is put on that list.
 */
#include "browser/autonomy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "base/home.hpp"
#include "browser/files.hpp"
#include "browser/sites.hpp"
#include "store/store.hpp"
#include "common/error.hpp"
#include "common/fd.hpp"
#include "common/file.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/unicode.hpp"
#include "common/url.hpp"
#include "common/uuid.hpp"

namespace dudove::browser {

namespace log = common::log;
using common::json::Json;

namespace {

constexpr std::size_t URL_CHARS = 160;

// The id goes into the file name unchanged, so record and recent check it with valid_agent_id
// first; trim relies on its caller's check.
std::string journal_name(std::string_view agent) { return std::string(agent) + ".jsonl"; }

} // namespace

ActionEntry ActionEntry::make(std::string_view site, std::string_view tool, std::string_view label,
                              std::string_view url, bool commit, bool label_from_agent,
                              std::optional<std::string> shot, std::int64_t now_ms) {
    // Positional: the values must keep the order in which ActionEntry declares its fields, and the
    // two bools would swap without a compile error. A negative time is stored as 0.
    return {common::uuid::v4(), std::max<std::int64_t>(now_ms, 0), std::string(site), std::string(tool),
            std::string(label), std::string(common::text::take_scalars(url, URL_CHARS)), commit, label_from_agent,
            std::move(shot)};
}

std::string ActionEntry::to_line() const {
    common::json::Ordered o;
    o["id"] = id;
    o["ms"] = ms;
    o["site"] = site;
    o["tool"] = tool;
    o["label"] = label;
    o["url"] = url;
    o["commit"] = commit;
    o["label_from_agent"] = label_from_agent;
    if (shot) o["shot"] = *shot;
    else o["shot"] = nullptr;
    return common::json::compact(o);
}

std::optional<ActionEntry> ActionEntry::parse(std::string_view line) {
    auto parsed = common::json::parse(line);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const Json& o = *parsed;
    namespace j = common::json;
    auto id = j::get_string(o, "id");
    auto ms = j::get_int(o, "ms");
    auto site = j::get_string(o, "site");
    auto tool = j::get_string(o, "tool");
    auto label = j::get_string(o, "label");
    auto url = j::get_string(o, "url");
    auto commit = j::get_bool(o, "commit");
    // Two levels here: a failed outer value rejects the whole line, an empty inner one only means
    // no value, so label_from_agent becomes false and shot stays empty.
    auto from_agent = j::get_opt_bool(o, "label_from_agent");
    auto shot = j::get_opt_string(o, "shot");
    if (!id || !ms || !site || !tool || !label || !url || !commit || !from_agent || !shot) return std::nullopt;
    return ActionEntry{*id, *ms, *site, *tool, *label, *url, *commit, from_agent->value_or(false), *shot};
}

std::string_view why_text(Why why) {
    switch (why) {
    case Why::Secret: return "champ mot de passe, code ou carte";
    case Why::Payment: return "page ou bouton de paiement";
    case Why::Account: return "connexion, sécurité ou réglages du compte";
    case Why::File: return "envoi de fichier (autre qu'une image ou une vidéo)";
    case Why::Doubt: return "cible impossible à lire avec certitude";
    case Why::Rate: return "limite d'actions autonomes atteinte";
    }
    return "";
}

// Drops expired times from the front, then tests the limits. A time leaves once it is a full
// 3,600,000 ms old: one taken at 1,000 still counts at 3,600,999 and is gone at 3,601,000.
bool ActionLog::fits(std::string_view agent, bool commit, std::int64_t now_ms) {
    auto it = windows_.find(agent);
    if (it == windows_.end()) it = windows_.emplace(std::string(agent), Window{}).first;
    for (auto* q : {&it->second.all, &it->second.commits})
        while (!q->empty() && now_ms - q->front() > window_ms - 1) q->pop_front();
    // The total includes commits. With 40 commits among 60 actions, another commit is refused but
    // a plain action still fits; at 200 actions both are refused.
    if (it->second.all.size() >= max_per_hour) return false;
    return !commit || it->second.commits.size() < max_commits_per_hour;
}

bool ActionLog::has_room(std::string_view agent, bool commit, std::int64_t now_ms) {
    std::lock_guard lock(mu_);
    return fits(agent, commit, now_ms);
}

std::expected<void, std::string> ActionLog::record(const fs::path& browser_dir, std::string_view agent,
                                                   const ActionEntry& entry) {
    if (!autonomy::valid_agent_id(agent)) return std::unexpected(std::string("identifiant d'agent inattendu"));
    std::string line;
    try {
        line = entry.to_line();
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    std::lock_guard lock(mu_);
    // Tested under the same lock as the push below, so two threads cannot both take the 200th
    // place. The time is the entry's, not the clock's.
    if (!fits(agent, entry.commit, entry.ms)) return std::unexpected(std::string(why_text(Why::Rate)));
    line += '\n';
    const fs::path dir = browser_dir / "actions";
    if (auto root = ensure_dir(browser_dir, true); !root) return std::unexpected(root.error().text);
    if (auto made = ensure_dir(dir, false); !made) return std::unexpected(made.error().text);
    const fs::path path = dir / journal_name(agent);
    // O_APPEND puts each write at the end of the file, and O_NOFOLLOW makes the open fail when the
    // name is a symbolic link. Mode 0600 matters only on creation.
    common::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return std::unexpected(fmt::format("journal des actions : {}", common::errno_text(errno)));
    if (!common::file::write_all(fd.get(), line))
        return std::unexpected(fmt::format("journal des actions : {}", common::errno_text(errno)));
    struct stat st {};
    // Size after the append: 2,097,152 bytes are left alone, one more is trimmed. A failed fstat
    // only skips the trim, as the line is already written.
    if (::fstat(fd.get(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > trim_above) {
        fd.reset();
        autonomy::trim(dir, agent);
    }
    // Counted only now, so an action whose line could not be written takes no place in the window.
    // A commit goes into both queues.
    Window& w = windows_[std::string(agent)];
    w.all.push_back(entry.ms);
    if (entry.commit) w.commits.push_back(entry.ms);
    return {};
}

// Walks the text from its end, so the loop can stop as soon as enough entries are found. Lines
// that fail to parse are skipped and do not count towards the limit.
std::vector<ActionEntry> ActionLog::recent(const fs::path& browser_dir, std::string_view agent, std::size_t limit) {
    std::vector<ActionEntry> out;
    if (!autonomy::valid_agent_id(agent)) return out;
    const std::size_t want = std::min(limit, max_recent);
    std::lock_guard lock(mu_);
    auto read = read_private_file(browser_dir / "actions" / journal_name(agent), record_cap);
    if (!read || read->kind == Private::Kind::Exposed) {
        log::warn("navigateur: journal des actions illisible",
                  {{"agent", agent}, {"error", read ? std::string("fichier trop ouvert") : read.error().text}});
        return out;
    }
    if (read->kind == Private::Kind::Absent) return out;
    std::string text = common::text::utf8_lossy(read->data.view());
    std::string_view rest = text;
    while (out.size() < want && !rest.empty()) {
        // For lines A and B, each ended by a newline, the first pass drops the last newline, finds
        // the one after A, takes B and leaves A with its newline. The second finds none, takes A
        // and leaves nothing.
        if (rest.back() == '\n') rest.remove_suffix(1);
        const std::size_t cut = rest.rfind('\n');
        std::string_view line = cut == std::string_view::npos ? rest : rest.substr(cut + 1);
        rest = cut == std::string_view::npos ? std::string_view() : rest.substr(0, cut + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (auto entry = ActionEntry::parse(line)) out.push_back(std::move(*entry));
    }
    // Overwritten only after the loop, since rest and line are views into text.
    std::fill(text.begin(), text.end(), '\0');
    read->data.clear();
    return out;
}

namespace autonomy {

namespace {

using Words = std::span<const std::string_view>;

constexpr std::array<std::string_view, 13> SAFE_KEYS = {
    "tab",      "esc",       "escape",     "end",       "home",          "pageup",        "pagedown",
    "arrowup", "arrowdown", "arrowleft", "arrowright", "alt+arrowleft", "alt+arrowright"};

constexpr std::array<std::string_view, 19> SECRET_FIELD_WORDS = {
    "password", "passwd", "pwd",  "mot de passe", "passcode", "code",         "otp",          "2fa",
    "pin",      "cvv",    "cvc",  "carte",        "card",     "iban",         "verification", "vérification",
    "cardholder", "expiration", "expiry"};

// Searched by has_word in the output of words(), so entries must be in that normal form: lower
// case, one space between words. Hence "e mail" without its hyphen.
constexpr std::array<std::string_view, 34> ACCOUNT_WORDS = {
    "mot de passe",          "password",              "passwords",
    "passkey",               "2fa",                   "a2f",
    "double authentification", "authentification à deux", "two factor",
    "supprimer le compte",   "supprimer mon compte",  "supprimer votre compte",
    "delete account",        "delete my account",     "delete your account",
    "désactiver le compte",  "désactiver mon compte", "désactiver votre compte",
    "deactivate",            "close account",         "fermer le compte",
    "changer d'e mail",      "changer l'e mail",      "changer d'email",
    "changer l'email",       "modifier l'adresse e mail", "change email",
    "change e mail",         "update email",          "se déconnecter",
    "déconnexion",           "log out",               "logout",
    "sign out"};

constexpr std::array<std::string_view, 15> PAYMENT_WORDS = {
    "pay",      "payer", "pay now",  "paiement",           "payment",     "acheter",   "buy",           "buy now",
    "checkout", "passer la commande", "place order", "commander", "carte bancaire", "credit card", "upgrade"};

constexpr std::array<std::string_view, 19> UPLOAD_WORDS = {
    "upload",     "téléverser",          "téléverse",   "importer un fichier", "joindre",
    "joindre un fichier", "pièce jointe", "attach",     "attach file",         "choose file",
    "choisir un fichier", "add photo",   "add photos",  "add photos or video", "add media",
    "ajouter une photo",  "ajouter des photos", "ajouter des photos ou une vidéo", "ajouter un média"};

// Compared with path pieces that are lower-cased but still percent-encoded, hence the lower-case
// hex digits.
constexpr std::array<std::string_view, 42> ACCOUNT_PATH_WORDS = {
    "settings",  "setting",   "psettings", "mypreferences", "preferences", "parametres", "parametre",
    "reglages",  "r%c3%a9glages", "account", "accounts", "compte", "comptes", "security",
    "securite",  "s%c3%a9curit%c3%a9", "password", "passwords", "passwd", "motdepasse", "2fa",
    "mfa",       "login",     "logout",    "signin",        "signup",      "signout",    "register",
    "inscription", "connexion", "deconnexion", "reset",     "recover",     "recovery",   "deactivate",
    "verify",    "verification", "oauth",  "oauth2",        "authorize",   "sso",        "auth"};

constexpr std::array<std::string_view, 19> PAYMENT_PATH_WORDS = {
    "pay",     "cart",     "achat",   "achats",   "panier",  "wallet",    "stripe",
    "paypal",  "payment",  "payments", "billing", "upgrade", "premium",   "checkout",
    "paiement", "paiements", "purchase", "commande", "facturation"};

constexpr std::array<std::string_view, 6> PAYMENT_HOSTS = {"pay", "wallet", "payment", "payments", "billing",
                                                           "checkout"};
constexpr std::array<std::string_view, 9> ACCOUNT_HOSTS = {"account", "accounts", "login",  "signin",  "id",
                                                           "auth",    "sso",      "secure", "security"};

template <std::size_t N>
bool among(const std::array<std::string_view, N>& list, std::string_view s) {
    return std::ranges::find(list, s) != list.end();
}

// Matches the whole segment or one piece between "-", "_" and ".": "account-settings" matches
// through "account", "accountant" does not. Running to i == size() makes the loop test the last
// piece too.
bool segment_matches(std::string_view segment, Words list) {
    if (std::ranges::find(list, segment) != list.end()) return true;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= segment.size(); ++i) {
        if (i == segment.size() || segment[i] == '-' || segment[i] == '_' || segment[i] == '.') {
            if (std::ranges::find(list, segment.substr(start, i - start)) != list.end()) return true;
            start = i + 1;
        }
    }
    return false;
}

bool in_labels(const AutonomyCheck& c, Words list) {
    return has_word(words(c.label), list) || has_word(words(c.page_label), list);
}

bool safe_key(const std::optional<std::string>& key) {
    if (!key) return false;
    std::string k = common::text::ascii_lower(common::text::trim(*key));
    return among(SAFE_KEYS, k);
}

} // namespace

// The id becomes part of file names; with neither "/" nor "." allowed, it cannot lead to another
// directory.
bool valid_agent_id(std::string_view agent) {
    if (agent.empty() || agent.size() > 64) return false;
    return std::ranges::all_of(agent, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

std::string words(std::string_view text) { return " " + common::text::lowered_words(text) + " "; }

// The spaces on both sides make this a whole-word search: " payer demain " holds " payer " but not
// " pay ". Several words match only when they follow one another.
bool has_word(std::string_view padded, Words list) {
    return std::ranges::any_of(list, [&](std::string_view w) {
        return padded.find(fmt::format(" {} ", w)) != std::string_view::npos;
    });
}

bool secret_selector(std::string_view selector) {
    const std::string s = common::text::to_lower(selector);
    for (std::string_view w : {"password", "passwd", "pwd", "mot-de-passe", "motdepasse", "otp", "one-time", "cvc",
                               "cvv", "cc-", "card", "verification"})
        if (s.find(w) != std::string::npos) return true;
    return false;
}

// Judges the host's first label, then the path, not the query or fragment. Account words come
// before payment words, so "/account/billing" gives Account.
std::optional<Why> url_guard(std::string_view url) {
    auto parsed = common::url::parse(url);
    if (!parsed) return Why::Doubt;
    const std::string host = common::text::ascii_lower(parsed->host.value_or(""));
    // Two dots are asked for so that the first label is a subdomain: "pay.shop.tld" gives Payment,
    // "pay.tld" goes on to the path tests.
    if (std::ranges::count(host, '.') >= 2) {
        const std::string_view first = std::string_view(host).substr(0, host.find('.'));
        if (among(PAYMENT_HOSTS, first) || first == "store") return Why::Payment;
        if (among(ACCOUNT_HOSTS, first)) return Why::Account;
    }
    std::string path;
    if (parsed->opaque_path) path = *parsed->opaque_path;
    else
        for (const auto& segment : parsed->path) path += "/" + segment;
    path = common::text::ascii_lower(path);
    std::vector<std::string_view> segments;
    for (std::string_view s : common::text::split(path, '/'))
        if (!s.empty()) segments.push_back(s);
    for (auto s : segments)
        if (segment_matches(s, ACCOUNT_PATH_WORDS)) return Why::Account;
    // Searched in the whole path because segment_matches cuts at "-" and "_": "sign-in" would
    // become "sign" and "in", neither of them listed.
    for (std::string_view w : {"mot-de-passe", "sign-in", "log-in", "sign_in"})
        if (path.find(w) != std::string::npos) return Why::Account;
    for (auto s : segments)
        if (segment_matches(s, PAYMENT_PATH_WORDS)) return Why::Payment;
    return std::nullopt;
}

std::optional<Why> protected_reason(const AutonomyCheck& c) {
    if (auto why = url_guard(c.url)) return why;
    // This lifts three refusals below: target not found, secret field and empty label. The
    // address, frame, file and label rules still apply, so Tab on an element labelled "Payer"
    // gives Payment.
    const bool safe = c.tool == "browser_key" && safe_key(c.key);
    if (!c.found) return safe ? std::nullopt : std::optional(Why::Doubt);
    if (c.target.framed) return Why::Doubt;
    // Needs a file input and files == 1; both 0 and 2 give File. UPLOAD_WORDS are not applied in
    // this branch, where a label such as "add photo" is to be expected.
    if (c.tool == "browser_upload") {
        if (!c.target.file) return Why::Doubt;
        if (c.files != 1) return Why::File;
        if (in_labels(c, ACCOUNT_WORDS)) return Why::Account;
        if (in_labels(c, PAYMENT_WORDS)) return Why::Payment;
        return std::nullopt;
    }
    if (c.target.file) return Why::File;
    const bool typing = c.tool == "browser_fill" || c.tool == "browser_type";
    // A key pressed in an editable field can enter text, so it is checked like typing. Only fill
    // and type demand a field: Enter on a button goes on to the label rules.
    if (typing || (c.tool == "browser_key" && !safe && c.target.field)) {
        if (c.target.secret || c.target.hint || in_labels(c, SECRET_FIELD_WORDS) ||
            (c.selector && secret_selector(*c.selector)))
            return Why::Secret;
        if (typing && !c.target.field) return Why::Doubt;
    }
    if (in_labels(c, ACCOUNT_WORDS)) return Why::Account;
    if (in_labels(c, PAYMENT_WORDS)) return Why::Payment;
    if (in_labels(c, UPLOAD_WORDS)) return Why::File;
    if (common::text::trim(words(c.label)).empty() && !safe) return Why::Doubt;
    return std::nullopt;
}

// The cut falls after a newline, so what remains starts with a whole line. Three lines of 4 bytes
// make 12: the search starts at 6, finds the newline at 7 and keeps the third line. Without a
// newline there, the file stays as it is.
void trim(const fs::path& actions_dir, std::string_view agent) {
    const fs::path path = actions_dir / journal_name(agent);
    auto bytes = common::file::read(path, {.regular_nofollow = true});
    if (!bytes) return;
    const std::size_t nl = bytes->find('\n', bytes->size() / 2);
    if (nl == std::string::npos) return;
    auto written = home::write_private_via(path, actions_dir / (std::string(agent) + ".tmp"),
                                           std::string_view(*bytes).substr(nl + 1));
    log::info("navigateur: journal des actions autonomes réduit", {{"agent", agent}, {"ok", written.has_value()}});
    std::fill(bytes->begin(), bytes->end(), '\0');
}

} // namespace autonomy

} // namespace dudove::browser

namespace dudove::browser::sites {

// Edits a copy under the state lock. Turning on takes effect only after persist succeeds, so a
// failed write leaves the site manual. Turning off needs no grant; if its write fails, the error
// is still returned and nothing is emitted.
std::expected<void, std::string> BrowserManager::set_autonomy(std::string_view agent, std::string_view site, bool on) {
    std::uint64_t version = 0;
    {
        auto state = lock();
        if (state->error) return std::unexpected("navigateur indisponible : " + *state->error);
        auto record = store::get(home(), agent);
        if (!record) return std::unexpected(record.error().text);
        if (on) {
            auto effective = effective_of(*record, state.inner);
            if (std::ranges::find(effective, site) == effective.end()) {
                common::log::warn("navigateur: autonomie refusée (site non accordé à cet agent)", {{"agent", agent}});
                return std::unexpected(std::string("ce site n'est pas accordé à cet agent"));
            }
        }
        SitesFile copy = state->file;
        const std::string id(agent);
        if (on) {
            if (auto it = copy.manual.find(id); it != copy.manual.end()) {
                std::erase(it->second, site);
                if (it->second.empty()) copy.manual.erase(it);
            }
        } else {
            auto& list = copy.manual[id];
            if (std::ranges::find(list, site) == list.end()) list.emplace_back(site);
            std::ranges::sort(list);
        }
        copy.version = next_version(copy.version, clock().now_ms());
        // Manual mode holds at once, even when the file cannot be written.
        if (!on) state->file = copy;
        if (auto written = persist(copy); !written) return written;
        state->file = std::move(copy);
        version = state->file.version;
    }
    common::log::warn("navigateur: autonomie changée par le propriétaire",
                      {{"agent", agent}, {"site", site}, {"on", on}, {"version", version}});
    emit(version);
    return {};
}

// True only for a site that is off the manual list and effectively granted now. A failed store
// read gives false, which leaves the action to the owner.
bool BrowserManager::is_autonomous(std::string_view agent, std::string_view site) {
    auto state = lock();
    if (state->file.is_manual(agent, site)) return false;
    auto record = store::get(home(), agent);
    if (!record) return false;
    auto effective = effective_of(*record, state.inner);
    return std::ranges::find(effective, site) != effective.end();
}

// Searches the 200 newest entries, so an older id finds nothing. The file name comes from the
// journal entry, not from the caller's argument.
std::optional<fs::path> BrowserManager::action_shot(std::string_view agent, std::string_view action_id) {
    for (const auto& entry : actions_.recent(state_dir_, agent, ActionLog::max_recent)) {
        if (entry.id != action_id) continue;
        if (!entry.shot) return std::nullopt;
        const fs::path path = state_dir_ / "shots" / (*entry.shot + ".png");
        std::error_code ec;
        // symlink_status does not follow links, so a link under that name is refused; an error
        // also gives nullopt instead of throwing.
        if (fs::is_regular_file(fs::symlink_status(path, ec))) return path;
        return std::nullopt;
    }
    return std::nullopt;
}

} // namespace dudove::browser::sites
