/*
 * Finds the question an agent last put to the owner by walking its message log from the end, and
 * gathers such questions over the agents of a home. For an agent's log, questions takes the result
 * from CACHE or from pending_question, and drops it when an owner message at least as recent
 * already waits. pending_question tells the speakers apart with is_owner_message and
 * is_owner_facing_reply, then hands the reply it stops at to detect, which looks for a run of list
 * items under an introduction. CACHE is the shared state, guarded by CACHE_MU; logs are read
 * outside that lock.
 */
#include "runner/questions.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <map>
#include <mutex>

#include "common/fd.hpp"
#include "common/log.hpp"
#include "common/redact.hpp"
#include "common/text.hpp"
#include "store/store.hpp"
#include "store/team.hpp"

namespace dudove::waiting {

namespace fs = std::filesystem;
namespace log = common::log;
namespace text = common::text;
using common::json::Json;

namespace {

using Found = std::optional<std::pair<Json, std::vector<std::string>>>;

// Besides the ASCII mark it accepts U+FF1F, the full-width question mark.
bool ends_with_question_mark(std::string_view s) { return s.ends_with('?') || s.ends_with("\uFF1F"); }

bool is_blank(std::string_view line) { return text::trim(line).empty(); }

std::string_view trim_start(std::string_view s) {
    std::size_t pos = 0;
    while (pos < s.size()) {
        // next runs ahead by one scalar and pos follows once that scalar proved to be white space,
        // so the cut falls between two UTF-8 characters.
        std::size_t next = pos;
        if (!text::is_white_space(text::next_scalar(s, next))) break;
        pos = next;
    }
    return s.substr(pos);
}

// what must not be empty: find would keep matching at the same place and the loop would not end.
// The search resumes at the cut, so four asterisks go as two pairs, while three leave one behind.
void erase_all(std::string& s, std::string_view what) {
    for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at)) s.erase(at, what.size());
}

// The lines that are not blank: split at LF, a CR before the LF dropped.
std::vector<std::string_view> filled_lines(std::string_view t) {
    // The views point into t, which must outlive them.
    std::vector<std::string_view> out;
    auto pieces = text::split(t, '\n');
    if (!pieces.empty() && pieces.back().empty()) pieces.pop_back();
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        std::string_view line = pieces[i];
        if (i + 1 < pieces.size() && line.ends_with('\r')) line.remove_suffix(1);
        if (!is_blank(line)) out.push_back(line);
    }
    return out;
}

// Matched as substrings of a lowercased line, so the entries are lowercase and a stem is enough:
// lesquel also finds lesquelles.
constexpr std::array<std::string_view, 12> CHOICE_WORDS = {"choisi", "option", "préfère", "prefere",
                                                           "lequel", "laquelle", "lesquel", "quel",
                                                           "veux-tu", "voulez",  "which",   "choose"};

// The pointer leads into obj, so it holds while obj is neither changed nor destroyed. Null covers
// a non-object, a missing key and a value that is no string alike.
const std::string* string_at(const Json& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

const std::string* origin_kind(const Json& message) {
    auto it = message.find("origin");
    if (it == message.end()) return nullptr;
    return string_at(*it, "kind");
}

} // namespace

std::string strip_bold(std::string_view t) {
    std::string out(t);
    erase_all(out, "**");
    erase_all(out, "__");
    return std::string(text::trim(out));
}

// Marks after a closing question mark would hide it from ends_with, so those that strip_bold
// leaves are peeled off the end: _Which one?_ becomes _Which one? and ends on the question mark.
std::string bare_end(std::string_view t) {
    std::string out = strip_bold(t);
    while (!out.empty() && (out.back() == '*' || out.back() == '_' || out.back() == '`' || out.back() == ' '))
        out.pop_back();
    return out;
}

// Takes a bullet, or a number of one or two digits with a dot or parenthesis and a space: 12) Blue
// gives Blue. An item without words comes back as an empty string, not as none, so detect still
// counts its line in the run.
std::optional<std::string> list_item(std::string_view line) {
    std::string_view s = trim_start(line);
    for (std::string_view bullet : {"- ", "* ", "\u2022 ", "\u2013 "})
        if (s.starts_with(bullet)) return std::string(text::trim(s.substr(bullet.size())));
    // Counts up to three digits to tell a longer number from a two-digit one: for 2024. it stops
    // at 3 and the line is refused.
    std::size_t digits = 0;
    while (digits < s.size() && digits < 3 && s[digits] >= '0' && s[digits] <= '9') ++digits;
    if (digits == 0 || digits > 2) return std::nullopt;
    std::string_view rest = s.substr(digits);
    if (rest.starts_with(". ") || rest.starts_with(") ")) return std::string(text::trim(rest.substr(2)));
    return std::nullopt;
}

std::string cut_end(std::string_view t, std::size_t n) { return text::cut_with(t, n, "…"); }

// The ellipsis counts toward n: 2000 scalars with n = 1500 give the mark and the last 1499. n must
// be at least 1, since n - 1 would wrap at 0.
std::string tail_text(std::string_view t, std::size_t n) {
    if (text::scalar_count(t) <= n) return std::string(t);
    return "…" + std::string(text::last_scalars(t, n - 1));
}

std::optional<std::vector<std::string>> detect(std::string_view t) {
    const auto lines = filled_lines(t);
    if (lines.empty()) return std::nullopt;
    auto plain_question = [&]() -> std::optional<std::vector<std::string>> {
        if (ends_with_question_mark(bare_end(lines.back()))) return std::vector<std::string>{};
        return std::nullopt;
    };

    std::vector<std::optional<std::string>> items;
    items.reserve(lines.size());
    for (auto line : lines) items.push_back(list_item(line));
    std::size_t last = lines.size();
    for (std::size_t i = lines.size(); i-- > 0;)
        if (items[i]) {
            last = i;
            break;
        }
    if (last == lines.size()) return plain_question();

    // Blank lines are already gone, so items set apart by empty lines still form one run.
    std::size_t first = last;
    while (first > 0 && items[first - 1]) --first;
    if (first == 0) return plain_question(); // no intro
    const std::string intro = bare_end(lines[first - 1]);

    // Lines left below the list. A single one is tolerated when it is itself a question.
    const std::size_t after = lines.size() - 1 - last;
    const bool trailing = after == 0 || (after == 1 && ends_with_question_mark(bare_end(lines.back())));

    bool offers = ends_with_question_mark(intro);
    // A colon may also head a plain report, so more is asked here: nothing below the list but a
    // question, and either a question mark somewhere in the text or a choice word in the
    // introduction.
    if (!offers && intro.ends_with(':') && trailing) {
        const std::string lower = text::to_lower(lines[first - 1]);
        offers = t.find('?') != std::string_view::npos ||
                 std::any_of(CHOICE_WORDS.begin(), CHOICE_WORDS.end(),
                             [&](std::string_view w) { return lower.find(w) != std::string::npos; });
    }
    if (!offers) return plain_question();

    std::vector<std::string> options;
    // Empty items do not use up one of the MAX_OPTIONS places. If nothing remains, the empty list
    // still means a question.
    for (std::size_t i = first; i <= last && options.size() < MAX_OPTIONS; ++i) {
        std::string option = strip_bold(*items[i]);
        if (!option.empty()) options.push_back(cut_end(option, OPTION_CHARS));
    }
    return options;
}

// The role user does not prove the owner wrote it, so the origin decides: app counts, telegram
// counts when its owner flag is the boolean true, and other kinds do not.
bool is_owner_message(const Json& m) {
    const std::string* role = string_at(m, "role");
    if (!role || *role != "user") return false;
    auto origin = m.find("origin");
    const bool has_origin = origin != m.end() && !origin->is_null();
    if (!m.contains("id") && !has_origin) return true; // the older format
    const std::string* kind = origin_kind(m);
    if (!kind) return false;
    if (*kind == "app") return true;
    if (*kind != "telegram") return false;
    auto owner = origin->find("owner");
    return owner != origin->end() && owner->is_boolean() && owner->get<bool>();
}

// An agent line without an origin kind, or with a kind outside RELAYED, counts as said to the
// owner. Notices are set aside before the origin is looked at.
bool is_owner_facing_reply(const Json& m) {
    const std::string* role = string_at(m, "role");
    if (!role || *role != "agent") return false;
    if (auto notice = m.find("notice"); notice != m.end() && notice->is_boolean() && notice->get<bool>()) return false;
    const std::string* kind = origin_kind(m);
    if (!kind) return true;
    static constexpr std::array<std::string_view, 8> RELAYED = {"team",   "peer",    "mail",    "agent",
                                                                "member", "system",  "session", "optimizer"};
    return std::find(RELAYED.begin(), RELAYED.end(), *kind) == RELAYED.end();
}

// Reads backwards and stops at the first line that settles the matter: an owner message gives
// none, a reply goes to detect. If that reply is no question the answer is none, and older replies
// are not tried.
Found pending_question(const fs::path& log_path) {
    common::UniqueFd fd(::open(log_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || st.st_size < 0) return std::nullopt;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // The lowest offset read. In a log larger than SCAN_BYTES it may fall inside a line, whose
    // remaining tail normally fails to parse and is passed over.
    const std::uint64_t floor = size > SCAN_BYTES ? size - SCAN_BYTES : 0;

    enum class Step { next, none, found };
    std::optional<Json> candidate;
    std::size_t others = 0;
    // Blank and unparsable lines do not count toward OTHER_MESSAGES; the 200th message of neither
    // kind ends the search.
    auto take = [&](std::string_view line) -> Step {
        if (is_blank(line)) return Step::next;
        auto message = common::json::parse(line);
        if (!message) return Step::next;
        if (is_owner_message(*message)) return Step::none;
        if (is_owner_facing_reply(*message)) {
            candidate = std::move(*message);
            return Step::found;
        }
        return ++others >= OTHER_MESSAGES ? Step::none : Step::next;
    };

    // `rest` holds what was read and not yet cut into lines: its start may lack its beginning.
    std::string rest;
    std::uint64_t pos = size;
    Step step = Step::next;
    while (step == Step::next) {
        if (pos > floor) {
            // For a log of 150000 bytes the reads start at 84464, then 18928, then 0.
            const std::uint64_t from = std::max<std::uint64_t>(floor, pos > CHUNK_BYTES ? pos - CHUNK_BYTES : 0);
            std::string chunk(static_cast<std::size_t>(pos - from), '\0');
            std::size_t got = 0;
            while (got < chunk.size()) {
                ssize_t n = ::pread(fd.get(), chunk.data() + got, chunk.size() - got, static_cast<off_t>(from + got));
                if (n < 0 && errno == EINTR) continue;
                // A read of 0 bytes means the file shrank after fstat, so the offsets no longer
                // hold.
                if (n <= 0) return std::nullopt;
                got += static_cast<std::size_t>(n);
            }
            // Put in front, so a line split between two reads is whole again before take sees it.
            rest.insert(0, chunk);
            pos = from;
        }
        std::size_t end = rest.rfind('\n');
        // Cuts lines off the end of rest, newest first, and keeps what precedes the first LF for
        // the next round.
        while (step == Step::next && end != std::string::npos) {
            step = take(std::string_view(rest).substr(end + 1));
            rest.resize(end);
            end = rest.rfind('\n');
        }
        // At the floor nothing more can be put in front, so the remainder is taken as a line. An
        // empty log comes here directly.
        if (step == Step::next && pos <= floor) {
            step = take(rest);
            if (step == Step::next) step = Step::none;
        }
    }
    if (step != Step::found) return std::nullopt;
    // t points into candidate, so detect has to run before candidate is moved out.
    const std::string* t = string_at(*candidate, "text");
    auto options = detect(t ? std::string_view(*t) : std::string_view());
    if (!options) return std::nullopt;
    return std::pair{std::move(*candidate), std::move(*options)};
}

namespace {

// A result together with the size and modification time the log had before it was read.
struct Cached {
    std::uint64_t length = 0;
    std::optional<std::pair<std::int64_t, std::int64_t>> mtime;
    Found result;
};

std::mutex CACHE_MU;
std::map<std::string, Cached, std::less<>> CACHE;

// 0 stands for a missing, non-integer or too large time. In questions, an owner time of 0 or more
// then counts as an answer.
std::int64_t ms_of(const Json& message) {
    auto it = message.find("ms");
    if (it == message.end() || !it->is_number_integer()) return 0;
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return 0;
    return it->get<std::int64_t>();
}

} // namespace

std::vector<Json> questions(const home::Home& home, const OwnerReplyLookup& owner_reply) {
    auto agents = store::list(home);
    if (!agents) {
        log::warn("[attente] liste des agents illisible : aucune question", {{"error", agents.error().text}});
        return {};
    }
    std::vector<Json> out;
    std::size_t members = 0;
    std::size_t answered = 0;
    for (const auto& agent : *agents) {
        if (agent.team && team::lead_of(home, agent.id)) {
            ++members;
            continue;
        }
        const std::string path = (home.agent_dir(agent.id) / "messages.jsonl").string();
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) continue;
        // Taken before the read: if the log grows in between, the entry carries the old size, so
        // the next call misses and reads again.
        const auto length = static_cast<std::uint64_t>(st.st_size);
        const std::optional<std::pair<std::int64_t, std::int64_t>> mtime =
            std::pair<std::int64_t, std::int64_t>{st.st_mtim.tv_sec, st.st_mtim.tv_nsec};

        Found found;
        bool hit = false;
        {
            std::lock_guard lock(CACHE_MU);
            if (auto it = CACHE.find(path); it != CACHE.end() && it->second.length == length && it->second.mtime == mtime) {
                found = it->second.result;
                hit = true;
            }
        }
        if (!hit) {
            // Read without the lock: two threads may compute the same entry, the later one stays.
            found = pending_question(path);
            std::lock_guard lock(CACHE_MU);
            // A none is stored too, so a log without a question is not read again until it
            // changes.
            CACHE.insert_or_assign(path, Cached{length, mtime, found});
        }
        if (!found) continue;

        const auto& [message, options] = *found;
        // Asked outside the cache, whose key knows nothing of held messages. An equal time counts
        // as answered, and an empty owner_reply function as no message waiting.
        if (auto replied = owner_reply ? owner_reply(agent.id) : std::nullopt; replied && *replied >= ms_of(message)) {
            ++answered;
            continue;
        }
        const std::string* t = string_at(message, "text");
        // A missing id or ms becomes null. Redaction sees the whole text before tail_text cuts it;
        // cutting first could leave a piece of a secret that is no longer recognised.
        Json q = {{"agent", agent.id},
                  {"id", message.contains("id") ? message["id"] : Json(nullptr)},
                  {"kind", "question"},
                  {"ms", message.contains("ms") ? message["ms"] : Json(nullptr)},
                  {"name", agent.name},
                  {"text", tail_text(common::redact::redact(t ? *t : std::string()), TEXT_CHARS)}};
        if (!options.empty()) q["options"] = options;
        out.push_back(std::move(q));
    }
    log::debug("[attente] questions lues", {{"questions", out.size()}, {"members", members}, {"answered", answered}});
    return out;
}

} // namespace dudove::waiting
