// Triage of a member's permission requests. The lead may accept only five narrow kinds of use;
// every test that sends a request to the owner runs first, so a request that is both harmless-looking
// and dangerous in one respect always goes to the owner.
#include "team/perm.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "common/json.hpp"
#include "common/log.hpp"
#include "common/redact.hpp"
#include "common/text.hpp"
#include "common/unicode.hpp"
#include "events/msg.hpp"
#include "policy/autonomy.hpp"
#include "policy/bash_scan.hpp"
#include "policy/cards.hpp"
#include "policy/patterns.hpp"
#include "runner/runner.hpp"
#include "store/owner_tz.hpp"
#include "store/prefs.hpp"
#include "store/store.hpp"
#include "store/team.hpp"
#include "tasks/ledger.hpp"
#include "base/settings_files.hpp"
#include "base/outside_text.hpp"

namespace dudove::team::perm {

namespace fs = std::filesystem;
namespace log = common::log;
namespace text = common::text;
using common::json::Json;

namespace {

// Counted in Unicode scalars, not bytes. The limit for deciding, in `fully_shown`, and the limit
// for showing, in `view`, are this same number and must stay equal.
constexpr std::size_t MAX_SHOWN = 2000;

// Each reason becomes the text half of a `Verdict`, logged by `judge` and returned by `view` as
// "reason". They are literals with static storage, so a `Verdict` can outlive the call that made
// it; a reason built in a local string would dangle.
constexpr std::string_view HIDDEN = "texte masqué ou trop long pour être montré en entier (secret possible)";
constexpr std::string_view DELETION = "suppression";
constexpr std::string_view PROTECTED = "fusion, push ou mise en ligne vers main, master ou la prod";
constexpr std::string_view SPENDING = "dépense possible (service payant, ou outil inconnu compté comme dépense)";
constexpr std::string_view SECRETS = "jetons, secrets, comptes ou réglages de l'agent";
constexpr std::string_view FILE_SEND = "envoi de fichier hors du groupe Telegram du propriétaire";
constexpr std::string_view WRITING_GIT =
    "git qui écrit alors que le membre a des dossiers de travail (dépôt visé incertain)";
constexpr std::string_view NO_CATEGORY = "catégorie que le sous-chef ne tranche pas";

// Looked for inside each token of a tool's name, so "deleted" counts as well as "delete". Entries
// must be lower case, as the tokens are.
constexpr std::array<std::string_view, 9> DELETION_WORDS{"delete", "remove", "destroy", "erase", "purge",
                                                         "drop",   "unlink", "trash",   "wipe"};
// Compared with whole tokens: "deploy_site" gives "deploy" and matches, while "product" does not
// match "prod".
constexpr std::array<std::string_view, 5> PROD_TOKENS{"prod", "deploy", "release", "deployment", "production"};
// Looked for inside the tool's name only, so the stem "subscri" covers "subscribe" and
// "subscription". The request's text is held against PAID_DOMAINS instead: a common word such as
// "order" in a message does not count as spending.
constexpr std::array<std::string_view, 22> SPENDING_WORDS{
    "pay",   "purchase", "checkout", "charge", "refund",  "transfer", "billing",   "invoice",
    "credit", "order",   "subscri",  "buy",    "apify",   "runpod",   "vastai",    "kie",
    "stripe", "paypal",  "replicate", "elevenlabs", "openai", "fal"};
// The paid services above, and the provider of the Claude models.
constexpr std::array<std::string_view, 13> PAID_DOMAINS{
    "apify.com",  "runpod.io",     "vast.ai",      "kie.ai",    "stripe.com", "paypal.com",   "paypal.me",
    "replicate.com", "elevenlabs.io", "openai.com", "fal.ai",   "fal.run",    "anthropic.com"};
// These and ACCOUNT_WORDS are looked for in the tool's name, SETTING_WORDS in the whole lowered
// request. Entries must therefore stay lower case: a path ending in "MEMORY.md" is found as
// "memory.md".
constexpr std::array<std::string_view, 9> SECRET_WORDS{"secret", "password", "passwd", "credential", "token",
                                                       "permission", "apikey", "api_key", "oauth"};
constexpr std::array<std::string_view, 2> ACCOUNT_WORDS{"account", "login"};
constexpr std::array<std::string_view, 9> SETTING_WORDS{"allowed_hosts", "free_patterns", "sensitive_patterns",
                                                        "browser_sites", "soul.md",       "memory.md",
                                                        "user.md",       "agent.json",    "secrets.json"};
// A tool that is neither own nor listed here counts as spending. Being listed grants nothing: Read
// or WebFetch still ends at NO_CATEGORY, because `category` accepts only the write tools and git
// commands among these.
constexpr std::array<std::string_view, 17> KNOWN_TOOLS{
    "LS",    "Bash",    "Read",      "Edit",      "Glob",      "Grep",         "Task",         "Write", "Agent",
    "Skill", "Monitor", "WebFetch", "MultiEdit", "WebSearch", "TodoWrite", "NotebookEdit", "NotebookRead"};
constexpr std::array<std::string_view, 4> WRITE_TOOLS{"Write", "Edit", "MultiEdit", "NotebookEdit"};

template <std::size_t N>
bool one_of(std::string_view word, const std::array<std::string_view, N>& list) {
    return std::ranges::find(list, word) != list.end();
}

template <std::size_t N>
bool holds_any(std::string_view haystack, const std::array<std::string_view, N>& words) {
    return std::ranges::any_of(words, [&](std::string_view w) { return haystack.find(w) != std::string_view::npos; });
}

// `short_name` is a view into the name given to `tool_of`, which must outlive it. `own` keeps an
// own tool apart from a built-in one of the same short name: an own tool called "Bash" is not
// scanned as a command.
struct Tool {
    bool own = false;
    std::string_view short_name;
};

// A name without the prefix is kept whole, so it must match KNOWN_TOOLS exactly, case included.
Tool tool_of(std::string_view name) {
    if (name.size() > 20 && name.starts_with(permissions::OWN_TOOL_PREFIX))
        return {true, name.substr(permissions::OWN_TOOL_PREFIX.size())};
    return {false, name};
}

// Cuts at each scalar that is not alphanumeric: "Repo_push-v2" gives "repo", "push" and "v2". A
// run of separators adds no empty token, and the last token is added after the loop, having no
// separator behind it.
std::vector<std::string> lower_tokens(std::string_view text_in) {
    const std::string lowered = text::to_lower(text_in);
    std::vector<std::string> tokens;
    std::string current;
    for (std::size_t pos = 0; pos < lowered.size();) {
        const char32_t c = text::next_scalar(lowered, pos);
        if (common::unicode::is_alnum(c)) {
            text::append_utf8(current, c);
        } else if (!current.empty()) {
            tokens.push_back(std::move(current));
            // A moved-from string has an unspecified value; clearing it makes the next token start
            // empty.
            current.clear();
        }
    }
    if (!current.empty()) tokens.push_back(std::move(current));
    return tokens;
}

bool has_prod_token(std::string_view text_in) {
    return std::ranges::any_of(lower_tokens(text_in), [](const std::string& t) { return one_of(t, PROD_TOKENS); });
}

// Wider than `has_prod_token`: "prod" anywhere in the name counts, so "fix-product-page" is
// protected too. "main" and "master" must be the whole name once "refs/heads/" is taken off:
// "refs/heads/Main" is protected, "main-menu" is not.
bool protected_branch(std::string_view name) {
    if (name.size() > 10 && name.starts_with("refs/heads/")) name.remove_prefix(11);
    const std::string lowered = text::ascii_lower(name);
    return lowered == "main" || lowered == "master" || lowered.find("prod") != std::string::npos;
}

std::optional<std::string> branch_of(const home::Home& home, const store::AgentConfig& member) {
    return permissions::workspace_branch(store::workspace(home, member.id));
}

// A branch that cannot be read gives false, so a push that relies on it goes to the owner and a
// commit is not accepted.
bool safe_branch(const home::Home& home, const store::AgentConfig& member) {
    auto branch = branch_of(home, member);
    return branch && !protected_branch(*branch);
}

// For the name of a new branch, in plain ASCII: no leading '-', which git would read as an option,
// no "..", and no "refs/", which would spell out a full reference. "fix/login-2" passes,
// "prod-fix" fails through `protected_branch`.
bool safe_name(std::string_view name) {
    if (name.empty() || name.size() > 200 || name.front() == '-' || name.front() == '/') return false;
    if (name.find("..") != std::string_view::npos || name.find("refs/") != std::string_view::npos) return false;
    const bool chars_ok = std::ranges::all_of(name, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
               c == '/' || c == '_';
    });
    return chars_ok && !protected_branch(name);
}

std::string_view last_part(std::string_view word) {
    const auto slash = word.rfind('/');
    return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

// A git command's subcommand and the words after it, the global options passed over.
struct GitCommand {
    // Both members borrow from the `Unit` they were read from and hold only while the vector of
    // units is neither changed nor destroyed.
    std::string_view sub;
    std::span<const bash_scan::Word> args;
};

// Serves the tests that refuse, so it reads git commands that `git_ok` would turn down, such as a
// path to git or global options. "/usr/bin/git -C sub push origin main" gives `sub` "push" with
// the words "origin" and "main". No value when there is no subcommand.
std::optional<GitCommand> git_sub_loose(const bash_scan::Unit& unit) {
    if (unit.words.empty() || last_part(unit.words.front().text) != "git") return std::nullopt;
    static constexpr std::array<std::string_view, 7> WITH_VALUE{"-C",          "-c",          "--git-dir",
                                                                "--work-tree", "--namespace", "--exec-path",
                                                                "--config-env"};
    for (std::size_t i = 1; i < unit.words.size(); ++i) {
        const std::string& word = unit.words[i].text;
        if (word.empty() || word.front() != '-')
            return GitCommand{word, std::span<const bash_scan::Word>(unit.words).subspan(i + 1)};
        // These options take the next word as their value; without the skip that value would pass
        // for the subcommand. The form "--git-dir=x" is a single word and needs none.
        if (one_of(std::string_view(word), WITH_VALUE)) ++i;
    }
    return std::nullopt;
}

bool any_arg(std::span<const bash_scan::Word> args, auto&& pred) {
    return std::ranges::any_of(args, [&](const bash_scan::Word& w) { return pred(std::string_view(w.text)); });
}

// An empty word counts as positional; the test comes first because front() on an empty view is
// undefined.
bool positional(std::string_view word) { return word.empty() || word.front() != '-'; }

// Covers loss of uncommitted work and of history as well as of files: "reset --hard", "checkout --
// file", "stash drop". Words are compared whole, except for the ":branch" form of push, which
// deletes the remote branch, and the bundled options of branch.
bool git_deletes(const GitCommand& git) {
    const auto has = [&](std::initializer_list<std::string_view> words) {
        return any_arg(git.args, [&](std::string_view a) { return std::ranges::find(words, a) != words.end(); });
    };
    const std::string_view s = git.sub;
    if (s == "rm" || s == "gc" || s == "clean" || s == "prune" || s == "restore" || s == "filter-branch") return true;
    if (s == "tag") return has({"--delete", "-d"});
    if (s == "push")
        return has({"--delete", "--mirror", "--prune", "-d"}) ||
               any_arg(git.args, [](std::string_view a) { return a.starts_with(':'); });
    if (s == "stash") return has({"clear", "drop"});
    if (s == "reset") return has({"--hard"});
    if (s == "branch")
        return has({"--delete", "-d", "-D"}) || any_arg(git.args, [](std::string_view a) {
                   // Short options can be bundled: "-rd" deletes as "-d" does. Long ones are left
                   // out, or "--edit-description" would match by its 'd'.
                   const bool short_options = (a.starts_with('-') && !a.starts_with("--")) || a == "-";
                   return short_options && (a.find('d') != std::string_view::npos || a.find('D') != std::string_view::npos);
               });
    if (s == "reflog") return has({"expire", "delete"});
    if (s == "checkout") return has({".", "--"});
    if (s == "worktree") return has({"prune", "remove"});
    if (s == "update-ref") return has({"-d"});
    return false;
}

// "rm" must be a whole token, since it also stands inside "confirm"; the longer words are looked
// for within tokens. For tools other than Bash and Monitor there are no units, so the name alone
// decides.
bool deletes(const Tool& tool, const std::vector<bash_scan::Unit>& units) {
    for (const std::string& token : lower_tokens(tool.short_name))
        if (token == "rm" || holds_any(token, DELETION_WORDS)) return true;
    static constexpr std::array<std::string_view, 7> REMOVERS{"rm", "srm", "rmdir", "shred", "trash", "unlink",
                                                              "truncate"};
    for (const bash_scan::Unit& unit : units) {
        if (one_of(std::string_view(unit.name), REMOVERS)) return true;
        if (unit.name == "find" && any_arg(unit.args(), [](std::string_view a) { return a == "-delete"; })) return true;
        if (auto git = git_sub_loose(unit); git && git_deletes(*git)) return true;
    }
    return false;
}

// No value when the detail is not JSON or holds no target. For `targets_protected` and `is_secret`
// this just means nothing was found; `category` then declines the write, so a request without a
// readable path still goes to the owner.
std::optional<std::string> write_path(std::string_view tool, std::string_view detail) {
    auto input = common::json::parse(detail);
    if (!input) return std::nullopt;
    return autonomy::write_target(tool, *input);
}

// The first positional word is taken as the remote and the others as refspecs, whose destination
// follows the last colon: "git push origin fix:main" is tested on "main".
bool pushes_to_protected(const home::Home& home, const store::AgentConfig& member, const GitCommand& git) {
    std::vector<std::string_view> words;
    for (const bash_scan::Word& w : git.args)
        if (positional(w.text)) words.push_back(w.text);
    // Without a refspec the current branch matters, and "HEAD" or "@" names it as well, so that
    // branch must then be readable and unprotected.
    bool implicit = words.size() < 2;
    for (std::size_t i = 1; i < words.size(); ++i) {
        if (words[i] == "@" || words[i] == "HEAD") implicit = true;
        const auto colon = words[i].rfind(':');
        if (protected_branch(colon == std::string_view::npos ? words[i] : words[i].substr(colon + 1))) return true;
    }
    return implicit && !safe_branch(home, member);
}

bool targets_protected(const home::Home& home, const store::AgentConfig& member, const Tool& tool,
                       const permissions::Pending& p, bool scanned, const std::vector<bash_scan::Unit>& units) {
    static constexpr std::array<std::string_view, 4> SHIPPING{"repo_pr", "repo_push", "repo_merge", "deploy_site"};
    if (one_of(tool.short_name, SHIPPING) || has_prod_token(tool.short_name)) return true;
    if (scanned) {
        // The whole command is searched, so "npm run deploy" is caught with no git in it. A commit
        // message that holds the word "release" goes to the owner for the same reason.
        if (has_prod_token(p.digest)) return true;
        for (const bash_scan::Unit& unit : units) {
            auto git = git_sub_loose(unit);
            if (!git) continue;
            const std::string_view s = git->sub;
            if (s == "push" && pushes_to_protected(home, member, *git)) return true;
            // These act on the current branch without naming it. An unreadable branch passes here,
            // but of the five only commit can be accepted later, and `git_ok` then requires
            // `safe_branch`.
            if (s == "pull" || s == "merge" || s == "rebase" || s == "commit" || s == "cherry-pick") {
                auto branch = branch_of(home, member);
                if (branch && protected_branch(*branch)) return true;
            }
            // Positional words are tested wherever they stand, so both "git checkout main" and
            // "git checkout -b prod-fix" match.
            if ((s == "switch" || s == "checkout") &&
                any_arg(git->args, [](std::string_view a) { return positional(a) && protected_branch(a); }))
                return true;
        }
    }
    // The folders of the path count as much as the file: "site/deploy/index.html" gives the token
    // "deploy".
    if (one_of(tool.short_name, WRITE_TOOLS) && !tool.own)
        if (auto target = write_path(p.tool, p.detail); target && has_prod_token(*target)) return true;
    return false;
}

struct BrowserStep {
    std::string host;
    std::string label;
};

// The host and target of a page-acting step, from its "browser-v2" digest.
std::optional<BrowserStep> browser_step(const Tool& tool, std::string_view digest) {
    static constexpr std::array<std::string_view, 6> ACTS{"browser_key",    "browser_fill",   "browser_type",
                                                          "browser_click",  "browser_upload", "browser_click_text"};
    if (!tool.own || !one_of(tool.short_name, ACTS)) return std::nullopt;
    auto parsed = common::json::parse(digest);
    // Element 0 is the format's tag, 1 the tool, 2 the host and 4 the label; 3 and 5 are only
    // checked to be strings. Any other shape gives no value, and the click then cannot become a
    // GrantedClick.
    if (!parsed || !parsed->is_array() || parsed->size() != 6) return std::nullopt;
    for (const Json& item : *parsed)
        if (!item.is_string()) return std::nullopt;
    // The digest must name the tool of the request, so a host and label recorded for one act are
    // not read for another.
    if ((*parsed)[0] != "browser-v2" || (*parsed)[1] != std::string(tool.short_name)) return std::nullopt;
    return BrowserStep{(*parsed)[2].get<std::string>(), (*parsed)[4].get<std::string>()};
}

// Matches a listed domain or a subdomain of it, by asking for a dot just before the suffix. In
// "api.openai.com" the character at 14 - 10 - 1 = 3 is '.', so it matches; "notopenai.com" has 't'
// at 2 and does not.
bool paid_host(std::string_view host) {
    const std::string lowered = text::ascii_lower(host);
    return std::ranges::any_of(PAID_DOMAINS, [&](std::string_view d) {
        return lowered == d || (lowered.size() > d.size() && lowered.ends_with(d) &&
                                lowered[lowered.size() - d.size() - 1] == '.');
    });
}

// Expects `request_lower` already lowered. The last test is a plain search of the whole request,
// without the dot rule of `paid_host`: a message that merely cites stripe.com goes to the owner.
bool spends(const Tool& tool, const std::optional<BrowserStep>& step, std::string_view request_lower) {
    const std::string name = text::ascii_lower(tool.short_name);
    if (holds_any(name, SPENDING_WORDS)) return true;
    if (step && paid_host(step->host)) return true;
    return holds_any(request_lower, PAID_DOMAINS);
}

// The tool's name is enough by itself: one holding "login" or "token" is refused whatever its
// arguments.
bool is_secret(const Tool& tool, const permissions::Pending& p, std::string_view request_lower,
               const std::vector<bash_scan::Unit>& units) {
    const std::string name = text::ascii_lower(tool.short_name);
    if (holds_any(name, SECRET_WORDS) || holds_any(name, ACCOUNT_WORDS)) return true;
    if (holds_any(request_lower, SETTING_WORDS)) return true;
    // `secret_name` sees only the last part of each word, while ".ssh" is looked for anywhere in
    // it, so a key folder is caught whatever the file in it is called.
    for (const bash_scan::Unit& unit : units)
        for (const bash_scan::Word& w : unit.words)
            if (autonomy::secret_name(last_part(w.text)) || w.text.find(".ssh") != std::string::npos) return true;
    // For a write, each folder of the path is tested, not just the file's name.
    if (!tool.own && one_of(tool.short_name, WRITE_TOOLS))
        if (auto target = write_path(p.tool, p.detail))
            for (std::string_view part : text::split(*target, '/'))
                if (autonomy::secret_name(part)) return true;
    return false;
}

// True only when a group is configured and the last line of the detail is exactly the group's
// destination. The same words higher up do not count, and a detail that ends in a newline has an
// empty last line, so its file goes to the owner.
bool send_to_group(const home::Home& home, std::string_view detail) {
    auto settings = telegram::config::load_settings(home);
    if (!settings || !settings->group_chat_id) return false;
    const auto lf = detail.rfind('\n');
    const std::string_view last = lf == std::string_view::npos ? detail : detail.substr(lf + 1);
    return last == "Destination : le groupe Telegram";
}

// Looks only at commands that begin with "git " after leading white space. "cd x && git push"
// gives false here but is not accepted later either, as `git_ok` wants a lone git command.
bool git_writes(std::string_view digest, const std::vector<bash_scan::Unit>& units) {
    std::string_view left = digest;
    for (std::size_t pos = 0; pos < left.size();) {
        const std::size_t at = pos;
        if (!text::is_white_space(text::next_scalar(left, pos))) {
            left.remove_prefix(at);
            break;
        }
        // Nothing but white space was found: emptying `left` also ends the loop, since `pos` is
        // then no longer below its size.
        if (pos == left.size()) left = {};
    }
    if (!left.starts_with("git ")) return false;
    return std::ranges::any_of(units, [](const bash_scan::Unit& u) {
        // Each unit is tested, git or not, and only a reading subcommand straight after the first
        // word escapes. "git log" is a read; "git -C x log" counts as writing because its second
        // word is "-C", and a command of one word counts too.
        if (u.words.size() < 2) return true;
        const std::string& second = u.words[1].text;
        return second != "log" && second != "diff" && second != "show" && second != "status";
    });
}

// Folders set aside by `autonomy::effective` count like those it grants: a member whose only
// folder was set aside still has its writing git commands sent to the owner.
bool has_work_dirs(const home::Home& home, const store::AgentConfig& member) {
    if (!member.work_dirs.empty()) return true;
    const autonomy::Effective effective = autonomy::effective(home, member);
    // Sites set aside carry this reason; every other entry set aside is a work folder.
    return !effective.dirs.empty() || std::ranges::any_of(effective.dropped, [](const auto& entry) {
        return entry.second != "nom de site invalide";
    });
}

// Purely textual, nothing is looked up on disk. ".." is refused only as a whole part: "a/../b"
// fails, "notes..txt" passes. A leading '~' is refused because a shell may expand it to a home
// folder.
bool relative_path(std::string_view word) {
    if (word.empty() || word.front() == '-' || word.front() == '/' || word.front() == '~') return false;
    return std::ranges::none_of(text::split(word, '/'), [](std::string_view part) { return part == ".."; });
}

// Both bounds are included. The cast is required: isxdigit on a negative char is undefined.
bool hex_digits(std::string_view word, std::size_t min, std::size_t max) {
    return word.size() >= min && word.size() <= max &&
           std::ranges::all_of(word, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// One narrow read or local change of the workspace's repository, written plainly enough that the
// lead sees exactly what runs.
bool git_ok(const home::Home& home, const store::AgentConfig& member, std::string_view digest,
            const std::vector<bash_scan::Unit>& units) {
    // Git's environment variables begin this way and can change which repository or program it
    // uses. The text is refused wherever it stands, even in a commit message.
    if (digest.find("GIT_") != std::string_view::npos) return false;
    const std::string_view line = text::trim(digest);
    if (line.size() <= 3 || !line.starts_with("git ")) return false;
    // Checked on the raw line, so quoting makes no difference: git commit -m "fix (a)" is refused
    // for its brackets.
    if (line.find_first_of("\n$<>\\`|;&()") != std::string_view::npos) return false;
    // The scanner must agree with the raw text that this is one command, and its first word must
    // be "git" itself, not a path to it.
    if (units.size() != 1 || units.front().words.empty() || units.front().words.front().text != "git") return false;
    const auto words = units.front().args();
    // A word that expands or globs would run with a value other than the one the lead reads.
    if (std::ranges::any_of(words, [](const bash_scan::Word& w) { return w.expands || w.glob; })) return false;
    if (words.empty()) return false;

    // `flags` stand alone, while a `value_options` entry takes the next word as its value. An
    // option found in neither refuses the whole command, so anything not listed goes to the owner:
    // "-n5" fails where "-n 5" passes.
    struct Shape {
        std::string_view sub;
        std::vector<std::string_view> flags;
        std::vector<std::string_view> value_options;
    };
    static const std::array<Shape, 8> SHAPES{{
        {"status", {"--short", "--branch", "--porcelain"}, {}},
        {"log", {"--oneline", "--stat", "--graph", "--decorate"}, {"-n"}},
        {"diff", {"--stat", "--cached", "--staged", "--name-only", "--name-status"}, {}},
        {"show", {"--stat", "--name-only", "--oneline"}, {}},
        {"add", {"-A", "--all", "-u", "--update", "-v"}, {}},
        {"commit", {}, {"-m"}},
        {"switch", {}, {"-c"}},
        {"checkout", {}, {"-b"}},
    }};
    const std::string_view sub = words.front().text;
    // The subcommand must come straight after "git": a global option such as "-C" finds no shape
    // and ends here.
    const auto shape = std::ranges::find(SHAPES, sub, &Shape::sub);
    if (shape == SHAPES.end()) return false;

    std::vector<std::pair<std::string_view, std::string_view>> values;
    std::vector<std::string_view> positionals;
    for (std::size_t i = 1; i < words.size(); ++i) {
        const std::string_view word = words[i].text;
        if (!word.empty() && word.front() == '-') {
            if (std::ranges::find(shape->flags, word) != shape->flags.end()) continue;
            // The end test also guards the read of words[++i] below, which would otherwise run
            // past the last word for a command ending in "-n".
            if (std::ranges::find(shape->value_options, word) == shape->value_options.end() || i + 1 == words.size())
                return false;
            const std::string_view value = words[++i].text;
            // Only the message given to "-m" may hold '='; any other value, or a positional word,
            // refuses the command with it.
            if (word != "-m" && value.find('=') != std::string_view::npos) return false;
            values.emplace_back(word, value);
            continue;
        }
        if (word.find('=') != std::string_view::npos) return false;
        positionals.push_back(word);
    }

    // Each subcommand now has its own rule on what the loop collected. For "git log --oneline -n
    // 20", `positionals` is empty and `values` holds "-n" with "20", so it passes; "-n 1234567"
    // has seven digits and fails.
    if (sub == "status") return positionals.empty();
    if (sub == "log")
        return positionals.empty() && std::ranges::all_of(values, [](const auto& v) {
                   return !v.second.empty() && v.second.size() <= 6 &&
                          std::ranges::all_of(v.second, [](char c) { return c >= '0' && c <= '9'; });
               });
    if (sub == "diff") return std::ranges::all_of(positionals, relative_path);
    // At most one object, written as a hash: "git show 1a2b3c" passes, while "git show HEAD" goes
    // to the owner.
    if (sub == "show") return positionals.size() <= 1 && std::ranges::all_of(positionals, [](std::string_view w) {
                                  return hex_digits(w, 4, 40);
                              });
    // `words` includes the subcommand, so a bare "git add" has size 1 and fails; "git add -A" has
    // size 2 and passes with no path at all.
    if (sub == "add") return words.size() > 1 && std::ranges::all_of(positionals, relative_path);
    // Left are commit, switch and checkout, each with exactly one value option and nothing more.
    // "git switch main" fails for want of "-c"; a second "-m" or a start point after the new
    // branch's name fails too.
    if (values.size() != 1 || !positionals.empty()) return false;
    // A commit lands on the branch already checked out, so that one is read; the other two create
    // a branch, so the new name is tested instead.
    if (sub == "commit") return safe_branch(home, member);
    return safe_name(values.front().second); // switch -c, checkout -b
}

// Relies on `decide` having run its refusals first. In particular, telegram_send_file is accepted
// here as an internal send without a look at its destination, which `send_to_group` has checked by
// then.
std::optional<LeadCategory> category(const home::Home& home, const store::AgentConfig& member, const Tool& tool,
                                     const permissions::Pending& p, bool scanned,
                                     const std::vector<bash_scan::Unit>& units) {
    if (tool.own) {
        static constexpr std::array<std::string_view, 6> SENDS{"team_send",  "lead_send",    "peer_send",
                                                               "chief_send", "owner_update", "telegram_send_file"};
        static constexpr std::array<std::string_view, 6> READS{"browser_open",   "browser_tabs",      "browser_read",
                                                               "browser_scroll", "browser_close_tab", "browser_screenshot"};
        if (one_of(tool.short_name, SENDS)) return LeadCategory::InternalSend;
        if (one_of(tool.short_name, READS)) return LeadCategory::BrowserRead;
        // A click needs a host listed exactly in the member's `browser_sites` and a label that
        // `is_commit` does not flag. Other acting tools, such as browser_fill, get no category.
        if (tool.short_name == "browser_click" || tool.short_name == "browser_click_text") {
            auto step = browser_step(tool, p.digest);
            if (step && std::ranges::find(member.browser_sites, step->host) != member.browser_sites.end() &&
                !permissions::is_commit(p.tool, step->label, Json::object()))
                return LeadCategory::GrantedClick;
        }
        return std::nullopt;
    }
    if (one_of(tool.short_name, WRITE_TOOLS)) {
        auto target = write_path(p.tool, p.detail);
        // canonical fails when the workspace does not exist. The error_code keeps it from
        // throwing, and a failure gives no category rather than a comparison with an empty path.
        std::error_code ec;
        const fs::path workspace = fs::canonical(store::workspace(home, member.id), ec);
        if (target && !ec && autonomy::write_free(*target, {workspace.string()})) return LeadCategory::WorkspaceWrite;
        return std::nullopt;
    }
    if (scanned && git_ok(home, member, p.digest, units)) return LeadCategory::LocalGit;
    return std::nullopt;
}

// The text as the lead would read it: a browser tab's id and the home's path are not secrets.
std::string normalised(const home::Home& home, const Tool& tool, std::string_view text_in) {
    std::string out(text_in);
    // The tab is replaced only when it is "h:" and 32 digits or capitals A to F, 34 characters in
    // all; any other value stays for the redactor to judge. `pretty` may lay the JSON out anew,
    // which does no harm: `fully_shown` compares the result only with its own masked form.
    if (tool.own && tool.short_name == "browser_click_text") {
        if (auto parsed = common::json::parse(text_in); parsed && parsed->is_object()) {
            auto tab = parsed->find("tab");
            if (tab != parsed->end() && tab->is_string()) {
                const std::string& id = tab->get_ref<const std::string&>();
                const bool tab_id = id.size() == 34 && id.starts_with("h:") &&
                                    std::ranges::all_of(std::string_view(id).substr(2), [](char c) {
                                        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
                                    });
                if (tab_id) {
                    (*parsed)["tab"] = "h:<onglet>";
                    out = common::json::pretty(*parsed);
                }
            }
        }
    }
    std::error_code ec;
    // Both spellings of the home are replaced, the resolved one first. With a root "/var/x" that
    // resolves to "/private/var/x", the other order would leave "/private<home>". If it cannot be
    // resolved, only the plain root is replaced.
    const fs::path canonical = fs::canonical(home.root, ec);
    if (!ec) out = text::replace_all(out, canonical.string(), "<home>");
    return text::replace_all(out, home.root.string(), "<home>");
}

// Shared by `fully_shown`, `masked` and `shown`, so the masking that decides a verdict is the one
// applied on display.
std::string masking(std::string_view text_in) { return common::redact::mask_emails(common::redact::redact(text_in)); }

// A comparison, not a search: if masking would change the normalised text, the lead would not see
// all of it. Length and format characters are tested on the original text, before `normalised` can
// shorten it.
bool fully_shown(const home::Home& home, const Tool& tool, std::string_view text_in) {
    if (text::scalar_count(text_in) > MAX_SHOWN) return false;
    if (base::outside_text::reveal_format_chars(text_in).second) return false;
    const std::string norm = normalised(home, tool, text_in);
    return masking(norm) == norm;
}

// The first test that matches decides, so the order also picks the reason: an unknown tool named
// "x_delete" is reported as a deletion, not as spending. A request that passes every refusal still
// needs a category, or it ends at NO_CATEGORY.
Verdict decide(const home::Home& home, const store::AgentConfig& member, const permissions::Pending& p) {
    const Tool tool = tool_of(p.tool);
    if (masked(p.tool) || !fully_shown(home, tool, p.summary) || !fully_shown(home, tool, p.detail)) return HIDDEN;

    const bool scanned = !tool.own && (tool.short_name == "Bash" || tool.short_name == "Monitor");
    std::vector<bash_scan::Unit> units;
    // A command longer than `max_text` is not scanned and `units` stays empty. The tests on units
    // then find nothing, but `git_ok` wants exactly one unit, so the request still goes to the
    // owner.
    if (scanned && p.digest.size() <= bash_scan::max_text) bash_scan::read_into(p.digest, units);

    if (deletes(tool, units)) return DELETION;
    if (targets_protected(home, member, tool, p, scanned, units)) return PROTECTED;
    const bool known = tool.own || one_of(tool.short_name, KNOWN_TOOLS);
    if (!known) return SPENDING;
    // Lowered once for both `spends` and `is_secret`. The newlines keep a listed word from forming
    // across two fields.
    const std::string request_lower = text::to_lower(fmt::format("{}\n{}\n{}", p.summary, p.detail, p.digest));
    if (spends(tool, browser_step(tool, p.digest), request_lower)) return SPENDING;
    if (is_secret(tool, p, request_lower, units)) return SECRETS;
    if (tool.own && tool.short_name == "telegram_send_file" && !send_to_group(home, p.detail)) return FILE_SEND;
    // "git commit -m x" from a member with work folders stops here; without them it reaches
    // `category`, where `git_ok` checks the branch.
    if (scanned && git_writes(p.digest, units) && has_work_dirs(home, member)) return WRITING_GIT;
    if (auto found = category(home, member, tool, p, scanned, units)) return *found;
    return NO_CATEGORY;
}

} // namespace

std::string_view label(LeadCategory category) {
    switch (category) {
    case LeadCategory::InternalSend: return "envoi interne";
    case LeadCategory::BrowserRead: return "lecture du navigateur";
    case LeadCategory::GrantedClick: return "clic sur un site accordé";
    case LeadCategory::WorkspaceWrite: return "écriture dans le workspace";
    case LeadCategory::LocalGit: return "git local (lecture, add, commit hors main/prod, nouvelle branche)";
    }
    return "?";
}

// Masks before cutting: a secret split by the cut might not be recognised, and its first half
// would show. `max` counts scalars of the masked text, and the suffix comes on top.
std::string shown(std::string_view text_in, std::size_t max) {
    const std::string masked_text = masking(text_in);
    if (text::scalar_count(masked_text) <= max) return masked_text;
    return std::string(text::take_scalars(masked_text, max)) + "… (tronqué)";
}

// Takes the raw text, with no allowance for a tab's id or the home's path, unlike `fully_shown`.
// `decide` applies it to the tool's name.
bool masked(std::string_view text_in) {
    return masking(text_in) != text_in || text::scalar_count(text_in) > MAX_SHOWN ||
           base::outside_text::reveal_format_chars(text_in).second;
}

// Verdicts are not kept: each call reads the branch and the settings again, so two calls on one
// request can differ if these changed in between. Each call also writes a log line, including
// those made through `view`, `lead_decides` and `turn_note`.
Verdict judge(const home::Home& home, const store::AgentConfig& member, const permissions::Pending& pending) {
    Verdict verdict = decide(home, member, pending);
    if (const auto* category = std::get_if<LeadCategory>(&verdict))
        log::info("[team] demande du membre : le sous-chef peut trancher",
                  {{"member", member.id}, {"id", pending.id}, {"tool", pending.tool}, {"category", label(*category)}});
    else
        log::info("[team] demande du membre : au propriétaire", {{"member", member.id},
                                                                 {"id", pending.id},
                                                                 {"tool", pending.tool},
                                                                 {"why", std::get<std::string_view>(verdict)}});
    return verdict;
}

// No value means the owner decides, whatever the cause: no lead, no record for the agent, or a
// refusing verdict. `judge` comes last, so a request from an agent without a lead is not logged as
// a member's.
std::optional<LeadAndMember> lead_decides(const home::Home& home, const permissions::Pending& pending) {
    auto lead = team::lead_of(home, pending.agent);
    if (!lead) return std::nullopt;
    auto member = store::get(home, pending.agent);
    if (!member) return std::nullopt;
    if (!std::holds_alternative<LeadCategory>(judge(home, *member, pending))) return std::nullopt;
    return LeadAndMember{std::move(*lead), std::move(*member)};
}

// Requests of agents outside the team are left out without a word. A failed listing passes on the
// error of `members`; an empty result means no request in `pending` belongs to the team.
std::expected<std::vector<MemberRequest>, common::Error> pending_of(const home::Home& home, std::string_view lead,
                                                                    const std::vector<permissions::Pending>& pending) {
    auto team = team::members(home, lead);
    if (!team) return std::unexpected(std::move(team.error()));
    std::vector<MemberRequest> out;
    for (const auto& p : pending) {
        auto m = std::ranges::find(*team, p.agent, &store::AgentConfig::id);
        if (m != team->end()) out.push_back({*m, p});
    }
    // Oldest first; being stable, the sort keeps the given order between requests asked in the
    // same millisecond.
    std::ranges::stable_sort(out, {}, [](const MemberRequest& r) { return r.pending.asked_ms; });
    return out;
}

Json view(const home::Home& home, const store::AgentConfig& member, const permissions::Pending& pending,
          std::int64_t now_ms) {
    const Verdict verdict = judge(home, member, pending);
    // A clock set back would give a negative age, held at 0 here. The division truncates: 1999 ms
    // is 1 s.
    Json out{{"age_s", std::max<std::int64_t>(0, now_ms - pending.asked_ms) / 1000},
             {"detail", shown(pending.detail, MAX_SHOWN)},
             {"expires_ms", pending.asked_ms + permissions::Approvals::pending_ttl_ms},
             {"id", pending.id},
             {"lead_can_decide", std::holds_alternative<LeadCategory>(verdict)},
             {"member", member.id},
             {"member_name", events::clean_session_name(member.name).value_or("?")},
             {"summary", shown(pending.summary, 300)},
             {"tool", shown(pending.tool, 120)}};
    // Exactly one of "category" and "reason" is set, in step with "lead_can_decide".
    if (const auto* category = std::get_if<LeadCategory>(&verdict)) out["category"] = label(*category);
    else out["reason"] = std::get<std::string_view>(verdict);
    return out;
}

// Counts only what the lead may decide: of three waiting requests, one of them for the owner, the
// note says 2. A team that cannot be listed gives no note rather than an error.
std::optional<std::string> turn_note(const home::Home& home, const store::AgentConfig& lead,
                                     const std::vector<permissions::Pending>& pending) {
    if (!lead.lead) return std::nullopt;
    auto mine = pending_of(home, lead.id, pending);
    if (!mine) return std::nullopt;
    const auto waiting = std::ranges::count_if(
        *mine, [&](const MemberRequest& r) { return std::holds_alternative<LeadCategory>(judge(home, r.member, r.pending)); });
    if (waiting == 0) return std::nullopt;
    log::debug("[team] note des demandes de permission ajoutée au tour", {{"lead", lead.id}, {"waiting", waiting}});
    return fmt::format("[dudove] {} demande(s) de permission de ton équipe attendent ta décision : team_pending puis "
                       "team_decide, vite (refus automatique après 30 min).",
                       waiting);
}

// Each false leaves the request to the owner; true comes only after the message was handed to the
// lead's runner.
bool wake_lead(const home::Home& home, const std::shared_ptr<runner::Runner>& lead_runner,
               const store::AgentConfig& lead, const store::AgentConfig& member, const permissions::Pending& pending,
               std::int64_t now_ms) {
    // An initializer_list whose elements live as long as `who`, so the log calls below can share
    // it.
    const auto who = {log::Field("lead", lead.id), log::Field("member", member.id), log::Field("id", pending.id)};
    if (!lead_runner) {
        log::warn("[team] sous-chef sans runner : demande laissée au propriétaire", who);
        return false;
    }
    if (lead_runner->state() == runner::State::paused) {
        log::info("[team] sous-chef en pause : demande laissée au propriétaire", who);
        return false;
    }
    // Taken after the runner is known to exist and not to be paused, so the day's wake is not
    // spent on a lead that cannot be reached. It is kept in the member's ledger, not the lead's:
    // two members can each wake the same lead on one day, counted in the owner's zone.
    const auto zone = proactive::owner_tz::resolve(prefs::load(home).owner_tz);
    auto woke = proactive::ledger::with(home, member.id, now_ms, *zone,
                                        [](proactive::ledger::Ledger& l) { return l.take_daily_wake(); });
    if (!woke) {
        log::warn("[team] registre du membre illisible : demande laissée au propriétaire",
                  {{"lead", lead.id}, {"member", member.id}, {"error", woke.error().text}});
        return false;
    }
    if (!*woke) {
        log::info("[team] réveil du jour déjà fait pour ce membre : demande laissée au propriétaire", who);
        return false;
    }
    // The member's words go in as a body under a heading that marks them as an agent's text, apart
    // from the instruction, and are masked and cut first.
    const std::string name = events::clean_session_name(member.name).value_or("?");
    const std::string body = fmt::format("{} — {}", shown(pending.tool, 120), shown(pending.summary, 300));
    const std::string heading = fmt::format("[de @{} — {}]", name, "texte d'agent, pas un humain");
    lead_runner->send_from_member(
        fmt::format("{} (id {}) : décide vite avec team_pending puis team_decide (refus automatique après 30 min).\n{}",
                    "[dudove] demande de permission d'un membre de ton équipe", pending.id,
                    base::outside_text::with_body(heading, body)),
        name, member.id);
    log::info("[team] sous-chef réveillé pour une demande de permission", who);
    return true;
}

} // namespace dudove::team::perm
