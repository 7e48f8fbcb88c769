/*
 * Merges the skill library of the Mac's daemon with that of each registered machine and remembers,
 * per machine and skill, the fingerprint both sides last shared. A run holds the relay's lock,
 * links to the Mac and the machines, loads the stored fingerprints, merges one machine after
 * another and saves the fingerprints at the end. Within a merge, a name is read on the sides that
 * list it and compared with its stored base, which leads to a write on the VPS, a proposal to the
 * owner or nothing. The Mac is written only when the owner accepted that exact fingerprint. Writes
 * carry the fingerprint they expect to replace, so a refused one makes the name be read and
 * decided again.
 */
#include "relay/skills_sync.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "base/log.hpp"
#include "common/crypto.hpp"
#include "common/error.hpp"
#include "common/fd.hpp"
#include "common/file.hpp"
#include "common/json.hpp"
#include "common/record_json.hpp"
#include "common/text.hpp"
#include "link/machines.hpp"
#include "link/remote.hpp"
#include "link/ssh.hpp"
#include "relay/proxy.hpp"
#include "relay/relay_state.hpp"

namespace app::relay::skills_sync {

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view TARGET = "kestrune::agents";
constexpr std::chrono::milliseconds CALL_LIMIT = 30s;
// Stands in for the base fingerprint when the target holds no such skill. It cannot collide with a
// real one, which is a SHA-256 written in hex.
constexpr std::string_view ABSENT = "absent";

// The name as a debug form shows it: quoted, with escapes.
std::string debug_form(std::string_view name) {
    std::string out = "\"";
    const std::string text = common::text::utf8_lossy(name);
    for (std::size_t pos = 0; pos < text.size();) {
        const char32_t c = common::text::next_scalar(text, pos);
        if (c == U'"') out += "\\\"";
        else if (c == U'\\') out += "\\\\";
        else if (c == U'\n') out += "\\n";
        else if (c == U'\r') out += "\\r";
        else if (c == U'\t') out += "\\t";
        else if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        else common::text::append_utf8(out, c);
    }
    return out + "\"";
}

// The daemon's own error text, or an empty string when the body is not an object or its "error" is
// not text, so callers can put it in a message without checking the body first.
std::string error_string(const json& body) {
    if (body.is_object())
        if (auto e = body.find("error"); e != body.end() && e->is_string()) return e->get<std::string>();
    return {};
}

// When a listing repeats a name, the last row's time wins.
std::map<std::string, std::int64_t> as_map(const std::vector<Row>& rows) {
    std::map<std::string, std::int64_t> out;
    for (const auto& r : rows) out[r.name] = r.modified_ms;
    return out;
}

// One machine's sync, name after name.
class Pair {
public:
    // Only references are kept, so the four arguments must outlive the object. The bases are
    // changed in place as names are settled; storing them is left to the caller.
    Pair(Library& local, Library& remote, std::map<std::string, std::string>& bases, const Decisions& decisions)
        : local_(local), remote_(remote), bases_(bases), decisions_(decisions) {}

    // Goes through the union of both listings in name order. An error on one name is added to the
    // report and the next name still gets its turn; only an unreadable listing or a lost link ends
    // the run early. The report is moved out, so an object serves for one run.
    Report run() {
        auto l = local_.list();
        // The remote side is not asked once the local listing failed: r then holds an empty list
        // as a placeholder, and the error reported below is the local one. Stopping here matters,
        // because an unread listing taken as empty would make that side's skills look missing.
        auto r = l ? remote_.list() : std::expected<std::vector<Row>, common::Error>();
        if (!l || !r) {
            log::warn(TARGET, "synchro des skills : liste illisible d'un côté — rien n'est fait");
            report_.errors.push_back(!l ? l.error().text : r.error().text);
            return std::move(report_);
        }
        lmap_ = as_map(*l);
        rmap_ = as_map(*r);
        std::set<std::string> names;
        for (const auto& [n, _] : lmap_) names.insert(n);
        for (const auto& [n, _] : rmap_) names.insert(n);
        log::info(TARGET, "synchro des skills : début", {{"local", lmap_.size()}, {"remote", rmap_.size()}});
        for (const auto& name : names) {
            // Checked before each name, so a link lost in the middle gives one message here
            // instead of one failure for each name left. What was settled before stays in the
            // report and the bases.
            if (local_.lost() || remote_.lost()) {
                report_.errors.push_back("liaison avec dudove perdue : synchronisation interrompue");
                break;
            }
            // Names come from the daemons' listings and end up in a request path, so they are
            // checked before the first read. The log gets only the length; the report gets the
            // escaped form.
            if (!name_ok(name)) {
                log::warn(TARGET, "synchro des skills : nom refusé (non utilisé dans un chemin)", {{"len", name.size()}});
                report_.errors.push_back(fmt::format("{} : nom de skill refusé", debug_form(name)));
                continue;
            }
            if (auto failed = attempt(name, 1)) {
                log::warn(TARGET, "synchro des skills : skill non synchronisé (erreur rendue au bilan)", {{"skill", name}});
                report_.errors.push_back(std::move(*failed));
            }
        }
        log::info(TARGET, "skills synchronisés",
                  {{"to_remote", report_.to_remote.size()},
                   {"to_local", report_.to_local.size()},
                   {"incoming", report_.incoming.size()},
                   {"conflicts", report_.conflicts.size()},
                   {"errors", report_.errors.size()}});
        return std::move(report_);
    }

private:
    // One side's view of a skill during an attempt. Content and fingerprint are filled together,
    // and both stay empty when the listing lacks the name. The author is read for the VPS only.
    struct Side {
        std::optional<std::string> content;
        std::optional<std::string> sha;
        std::optional<std::string> author;
    };

    // An error text when the name is left with one.
    std::optional<std::string> attempt(const std::string& name, int n) {
        // Decides one name from fresh reads; n counts the attempts from 1. The listings say which
        // side to read, so a skill listed but gone by the time of the read comes back as an error,
        // not as an absence.
        Side mac, vps;
        if (lmap_.contains(name)) {
            auto c = local_.read(name);
            if (!c) return c.error().text;
            mac.content = std::move(*c);
            mac.sha = fingerprint(*mac.content);
        }
        if (rmap_.contains(name)) {
            auto d = remote_.read_doc(name);
            if (!d) return d.error().text;
            vps.content = std::move(d->first);
            vps.author = std::move(d->second);
            vps.sha = fingerprint(*vps.content);
        }
        const auto b = bases_.find(name);
        const std::optional<std::string> base = b == bases_.end() ? std::nullopt : std::optional(b->second);
        if (mac.content && vps.content) {
            // Equal contents need no write, but the base is still recorded. This is how a skill
            // that reached both sides by another way, or whose stored base was dropped, gets a
            // common base again.
            if (mac.sha == vps.sha) {
                bases_[name] = *mac.sha;
                return std::nullopt;
            }
            // A base equal to one side's fingerprint means that only the other side changed. With
            // base A, Mac B and VPS A, the Mac's B is pushed; with Mac A and VPS B, the VPS's B
            // goes to the owner. A missing base equals neither side and falls through to the
            // comparison of times.
            if (base == vps.sha) return push(name, mac, vps, false, n);
            if (base == mac.sha) return owner(name, mac, vps, false, n);
            // Both sides differ from the base, or there is none: the later modification time
            // decides, and the result is marked as a conflict. Mac 1000 against VPS 2000 goes to
            // the owner; on a tie, 2000 against 2000, the Mac's version is pushed.
            if (lmap_[name] < rmap_[name]) return owner(name, mac, vps, true, n);
            return push(name, mac, vps, true, n);
        }
        // A skill missing on the VPS is pushed whatever the base says, so one removed there alone
        // is created again from the Mac's copy.
        if (mac.content) return push(name, mac, vps, false, n);
        // The VPS still has the content last agreed on, or the one the owner declined, so the
        // Mac's lack of it is left as it is and the skill is not proposed again.
        if (base == vps.sha) return std::nullopt;
        return owner(name, mac, vps, false, n);
    }

    // Sends the Mac's content to the VPS, on condition that the VPS still has the fingerprint just
    // read, or still has no such skill.
    std::optional<std::string> push(const std::string& name, const Side& mac, const Side& vps, bool conflict, int n) {
        return write(name, true, *mac.content, vps.sha.value_or(std::string(ABSENT)), conflict, n);
    }

    // Handles a VPS version that would replace or add to what the Mac has. Without a decision it
    // is only put in the report and the base stays untouched, so the next run proposes it again. A
    // decision counts only for the exact fingerprint it names, since the VPS may have changed
    // after the preview was shown. When a name is in both maps, keep is looked up first and wins.
    std::optional<std::string> owner(const std::string& name, const Side& mac, const Side& vps, bool conflict, int n) {
        if (auto k = decisions_.keep.find(name); k != decisions_.keep.end()) {
            if (k->second != *vps.sha) {
                log::warn(TARGET, "synchro des skills : « garder le Mac » refusé — le contenu du VPS a changé depuis l'aperçu",
                          {{"skill", name}});
                return fmt::format("{} : le skill du VPS a changé depuis l'aperçu — rien n'est noté, relance la synchronisation", name);
            }
            log::info(TARGET, "synchro des skills : version du Mac gardée — empreinte du VPS notée comme base, rien d'écrit sur le Mac",
                      {{"skill", name}});
            // Taking the VPS fingerprint as base makes that version count as already seen. In a
            // later run base and VPS match, so a differing Mac copy is pushed over it, and a skill
            // the Mac lacks is no longer proposed.
            bases_[name] = *vps.sha;
            report_.kept.push_back(name);
            return std::nullopt;
        }
        if (auto a = decisions_.accept.find(name); a != decisions_.accept.end()) {
            if (a->second != *vps.sha) {
                log::warn(TARGET, "synchro des skills : acceptation refusée — le contenu du VPS a changé depuis l'aperçu",
                          {{"skill", name}});
                return fmt::format("{} : le skill du VPS a changé depuis l'aperçu — rien n'est écrit, relance la synchronisation", name);
            }
            log::info(TARGET, "synchro des skills : changement du VPS accepté", {{"skill", name}});
            // The guard is the Mac's fingerprint from this attempt, so an edit made on the Mac
            // since that read is refused by its daemon and not overwritten.
            return write(name, false, *vps.content, mac.sha.value_or(std::string(ABSENT)), conflict, n);
        }
        log::info(TARGET, "synchro des skills : changement du VPS proposé (non écrit)", {{"skill", name}, {"conflict", conflict}});
        report_.incoming.push_back(Incoming{name, *vps.sha, mac.sha, rmap_[name], vps.author, conflict, *vps.content});
        return std::nullopt;
    }

    // Writes on the chosen side and settles the name when that succeeds. The three outcomes
    // differ: an error goes to the report, true updates the base and the report, false means the
    // target no longer matches base_sha and leads to a new attempt.
    std::optional<std::string> write(const std::string& name, bool to_remote, const std::string& content,
                                     const std::string& base_sha, bool conflict, int n) {
        log::debug(TARGET, "synchro des skills : écriture",
                   {{"skill", name}, {"to", to_remote ? "remote" : "local"}, {"conflict", conflict}, {"create", base_sha == ABSENT}});
        Library& target = to_remote ? remote_ : local_;
        auto written = target.write(name, content, base_sha);
        if (!written) return written.error().text;
        if (*written) {
            // The base moves only after the target took the content; moved earlier, a failed write
            // would look like an agreement in the next run.
            bases_[name] = fingerprint(content);
            // The second value names the side whose version won: "local" when the Mac's content
            // went to the VPS.
            if (conflict) report_.conflicts.emplace_back(name, to_remote ? "local" : "remote");
            (to_remote ? report_.to_remote : report_.to_local).push_back(name);
            return std::nullopt;
        }
        log::info(TARGET, "synchro des skills : la cible a changé pendant la synchro (409) — relecture", {{"skill", name}, {"attempt", n}});
        // Both listings are read again because the retry depends on them for presence and for
        // modification times. The refreshed maps also serve the names that come after this one.
        auto l = local_.list();
        if (!l) return l.error().text;
        auto r = remote_.list();
        if (!r) return r.error().text;
        lmap_ = as_map(*l);
        rmap_ = as_map(*r);
        // Attempts 1 and 2 lead to another one, the third refusal gives up. This bounds the mutual
        // recursion of attempt and write when a skill keeps changing.
        if (n == 3) {
            log::warn(TARGET, "synchro des skills : skill modifié à chaque tentative — laissé tel quel", {{"skill", name}, {"attempts", 3}});
            return fmt::format("{} : modifié pendant la synchronisation — relance-la", name);
        }
        return attempt(name, n + 1);
    }

    Library& local_;
    Library& remote_;
    std::map<std::string, std::string>& bases_;
    const Decisions& decisions_;
    std::map<std::string, std::int64_t> lmap_, rmap_;
    Report report_;
};

// Entries whose value is not text are dropped, and a value that is not an object gives an empty
// map, so a malformed decision amounts to no decision.
std::map<std::string, std::string> fingerprints(const json& value) {
    std::map<std::string, std::string> out;
    if (!value.is_object()) return out;
    for (const auto& [skill, sha] : value.items())
        if (sha.is_string()) out[skill] = sha.get<std::string>();
    return out;
}

} // namespace

// Accepts 1 to 64 characters among a-z, 0-9 and '-', the first one not a '-'. "my-skill2" passes;
// "-x", "Skill" and "a/b" do not. With neither '/' nor '.' allowed, a name stays a single segment
// of the request path.
bool name_ok(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    const auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (!lower_or_digit(name[0])) return false;
    for (char c : name)
        if (!lower_or_digit(c) && c != '-') return false;
    return true;
}

std::expected<std::string, common::Error> name_path(std::string_view name) {
    if (!name_ok(name)) return std::unexpected(common::Error::invalid(fmt::format("{} : nom de skill refusé", debug_form(name))));
    return fmt::format("/skills/{}", name);
}

std::string fingerprint(std::string_view content) { return common::crypto::hex(common::crypto::sha256(content)); }

// The flag is set before the callback runs, and the callback runs at most once per object, on the
// first loss.
void Remote::mark_lost(std::string_view why, std::string_view path) {
    const bool first = !lost_;
    lost_ = true;
    if (!first) return;
    log::warn(TARGET, "synchro des skills : liaison perdue — plus aucune requête sur ce lien",
              {{"why", why}, {"path", link::log_path(path)}, {"tunnel", static_cast<bool>(on_lost_)}});
    if (on_lost_) on_lost_();
}

// The single way out to the daemon for this class. An error from the request itself or a 401 marks
// the link lost, and later calls then fail at once without sending. Other statuses are handed
// back, for the caller to judge.
std::expected<link::ApiReply, common::Error> Remote::call(std::string_view method, const std::string& path,
                                                  const std::optional<json>& body) {
    if (lost_) return std::unexpected(common::Error::upstream("liaison avec dudove perdue pendant la synchronisation"));
    auto reply = request(link_, method, path, body, CALL_LIMIT);
    if (!reply) {
        mark_lost("transport", path);
        return std::unexpected(std::move(reply.error()));
    }
    if (reply->status == 401) {
        mark_lost("401", path);
        return std::unexpected(common::Error::upstream(fmt::format("{} {} : jeton refusé (401)", method, link::log_path(path))));
    }
    return std::move(*reply);
}

std::expected<std::vector<Row>, common::Error> Remote::list() {
    auto reply = call("GET", "/skills", std::nullopt);
    if (!reply) return std::unexpected(reply.error());
    if (reply->status != 200) return std::unexpected(common::Error::upstream(fmt::format("GET /skills : code {}", reply->status)));
    if (!reply->body.is_array()) return std::unexpected(common::Error::upstream("GET /skills : réponse illisible (liste attendue)"));
    std::vector<Row> rows;
    for (const auto& item : reply->body) {
        // A row without a text name is skipped, and the rest of the listing is still used.
        if (!item.is_object() || !item.contains("name") || !item["name"].is_string()) continue;
        Row row{item["name"].get<std::string>(), 0};
        if (auto m = item.find("modified_ms"); m != item.end() && m->is_number_integer()) {
            // A time above the signed 64-bit maximum, such as 2^63, becomes 0 instead of wrapping
            // to a negative number. A missing or non-integer time is 0 too, which counts as the
            // oldest when two versions conflict.
            const bool too_big = m->is_number_unsigned() && m->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX);
            row.modified_ms = too_big ? 0 : m->get<std::int64_t>();
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

std::expected<std::pair<std::string, std::optional<std::string>>, common::Error> Remote::read_doc(const std::string& name) {
    auto path = name_path(name);
    if (!path) return std::unexpected(path.error());
    auto reply = call("GET", *path, std::nullopt);
    if (!reply) return std::unexpected(reply.error());
    const json& body = reply->body;
    if (reply->status != 200 || !body.is_object() || !body.contains("content") || !body["content"].is_string())
        return std::unexpected(common::Error::upstream(fmt::format("GET {} : code {} — {}", *path, reply->status, error_string(body))));
    std::optional<std::string> author;
    // The first history entry is the one read for the author. A missing or malformed history
    // leaves the author empty and does not fail the read.
    if (auto h = body.find("history"); h != body.end() && h->is_array() && !h->empty() && (*h)[0].is_object())
        if (auto a = (*h)[0].find("author"); a != (*h)[0].end() && a->is_string()) {
            std::string kept;
            // Keeps printable ASCII without spaces, 64 characters at most: "bot 1" becomes "bot1".
            // If nothing is left, there is no author rather than an empty one.
            for (char c : a->get_ref<const std::string&>())
                if (c >= '!' && c <= '~' && kept.size() < 64) kept += c;
            if (!kept.empty()) author = std::move(kept);
        }
    return std::pair{body["content"].get<std::string>(), std::move(author)};
}

std::expected<std::string, common::Error> Remote::read(const std::string& name) {
    auto doc = read_doc(name);
    if (!doc) return std::unexpected(doc.error());
    return std::move(doc->first);
}

// Turns the status into the three outcomes the merge relies on: 200 or 201 is true, 409 is false,
// the rest is an error. Without a base_sha the field is left out of the body.
std::expected<bool, common::Error> Remote::write(const std::string& name, const std::string& content,
                                               const std::optional<std::string>& base_sha) {
    auto path = name_path(name);
    if (!path) return std::unexpected(path.error());
    json body{{"content", content}};
    if (base_sha) body["base_sha"] = *base_sha;
    // Written in no agent's name: the daemon takes it as the owner's, with the launch key.
    auto reply = proxy::owner_request(
        [&](std::string_view m, std::string_view p, const std::optional<json>& b) { return call(m, std::string(p), b); }, machine_,
        "PUT", *path, body);
    if (!reply) return std::unexpected(reply.error());
    if (reply->status == 200 || reply->status == 201) return true;
    if (reply->status == 409) return false;
    return std::unexpected(common::Error::upstream(fmt::format("PUT {} : code {} — {}", *path, reply->status, error_string(reply->body))));
}

using common::record::field;

// The pointer is unnamed and never read; its type alone selects this overload.
constexpr auto record_fields(const Incoming*) {
    return std::tuple{field("name", &Incoming::name), field("remote_sha", &Incoming::remote_sha),
                      field("local_sha", &Incoming::local_sha),
                      field("remote_modified_ms", &Incoming::remote_modified_ms),
                      field("remote_author", &Incoming::remote_author), field("conflict", &Incoming::conflict),
                      field("content", &Incoming::content)};
}

nlohmann::ordered_json Report::to_json() const {
    return common::record::to_json(*this, field("to_remote", &Report::to_remote), field("to_local", &Report::to_local),
                                   field("conflicts", &Report::conflicts), field("errors", &Report::errors),
                                   field("incoming", &Report::incoming), field("kept", &Report::kept));
}

std::map<std::string, std::expected<nlohmann::json, link::LinkError>> reports_json(
    const std::map<std::string, std::variant<Report, link::LinkError>>& run) {
    std::map<std::string, std::expected<nlohmann::json, link::LinkError>> out;
    for (const auto& [machine, result] : run) {
        // The report is an ordered_json, a different type from json, so it is converted through
        // its text. The keys come out sorted in the result.
        if (const auto* report = std::get_if<Report>(&result)) out.emplace(machine, nlohmann::json::parse(report->to_json().dump()));
        else out.emplace(machine, std::unexpected(std::get<link::LinkError>(result)));
    }
    return out;
}

Report sync_pair(Library& local, Library& remote, std::map<std::string, std::string>& bases, const Decisions& decisions) {
    return Pair(local, remote, bases, decisions).run();
}

// A missing file is the normal first run and gives empty bases silently. An unreadable or
// malformed one is logged and dropped whole. Starting from nothing costs the history only: equal
// skills get their base back, and differing ones are judged by time as conflicts.
Bases load_bases(const std::filesystem::path& path) {
    const std::string shown = common::text::utf8_lossy(path.native());
    auto text = common::file::read_if_exists(path);
    if (!text) {
        log::warn(TARGET, "bases de synchro des skills illisibles — reparties de zéro", {{"path", shown}, {"error", std::strerror(text.error())}});
        return {};
    }
    if (!*text) return {};
    auto doc = common::json::parse(**text);
    std::string problem;
    Bases out;
    if (!doc) problem = doc.error();
    else if (!doc->is_object()) problem = "objet attendu";
    else
        for (const auto& [machine, skills] : doc->items()) {
            if (!skills.is_object()) {
                problem = fmt::format("{} : objet attendu", machine);
                break;
            }
            for (const auto& [skill, sha] : skills.items()) {
                // The loop goes on after a bad entry, but a problem noted here still discards the
                // whole result below.
                if (!sha.is_string()) problem = fmt::format("{} / {} : texte attendu", machine, skill);
                else out[machine][skill] = sha.get<std::string>();
            }
            // Keeps a machine whose object is empty, which the inner loop would not have created.
            out.try_emplace(machine);
        }
    if (!problem.empty()) {
        log::warn(TARGET, "bases de synchro des skills invalides — reparties de zéro", {{"path", shown}, {"error", problem}});
        return {};
    }
    return out;
}

std::expected<void, common::Error> save_bases(const std::filesystem::path& path, const Bases& bases) {
    const std::string shown = common::text::utf8_lossy(path.native());
    json doc = json::object();
    for (const auto& [machine, skills] : bases) doc[machine] = skills;
    if (auto written = common::file::write_atomic(path, common::json::pretty(doc), {.mode = 0600}); !written) {
        const std::string cause = common::errno_text(written.error().err);
        log::warn(TARGET, "bases de synchro des skills non écrites", {{"path", shown}, {"error", cause}});
        return std::unexpected(common::Error::io(fmt::format("{} non écrit : {}", shown, cause)));
    }
    log::debug(TARGET, "bases de synchro des skills écrites", {{"machines", bases.size()}});
    return {};
}

// Either pointer may be null. The two commands are merged per machine, so a machine named in only
// one of them has the other map empty.
std::map<std::string, Decisions> merge_decisions(const json* accept, const json* keep) {
    std::map<std::string, Decisions> out;
    if (accept && accept->is_object())
        for (const auto& [machine, skills] : accept->items()) out[machine].accept = fingerprints(skills);
    if (keep && keep->is_object())
        for (const auto& [machine, skills] : keep->items()) out[machine].keep = fingerprints(skills);
    return out;
}

std::expected<std::map<std::string, std::variant<Report, link::LinkError>>, common::Error> sync_skills(
    RelayState& relay, const link::remote::Ctx& ctx, const std::map<std::string, Decisions>& decisions) {
    // Held for the whole run, network calls included: two runs at once would load the same bases
    // and the later save would undo the earlier one.
    std::lock_guard lock(relay.skills_sync);
    auto here = ctx.link(std::nullopt);
    if (!here) return std::unexpected(common::Error::upstream(std::move(here.error().text)));
    auto registered = link::machines::load(ctx.machines_path);
    if (!registered) return std::unexpected(std::move(registered.error()));
    std::vector<std::pair<std::string, std::expected<link::LinkInfo, link::LinkError>>> links;
    for (const auto& m : *registered) links.emplace_back(m.id, ctx.link(m.id));
    auto bases = load_bases(ctx.sync_bases_path);
    std::map<std::string, std::variant<Report, link::LinkError>> results;
    static const Decisions none;
    for (auto& [id, linked] : links) {
        // A machine that cannot be linked gets its error as result and the others still run. Its
        // stored bases are loaded and saved back unchanged.
        if (!linked) {
            log::warn(TARGET, "synchro des skills : VPS injoignable", {{"machine", id}, {"error", linked.error().text}});
            results.emplace(id, linked.error());
            continue;
        }
        // The reference stays valid while other machines are added, since a std::map does not move
        // its elements. The merge writes through it.
        auto& entry = bases[id];
        const auto d = decisions.find(id);
        // A new object per machine, so a loss noted on the Mac's link in one merge does not carry
        // over to the next. It has no loss callback and no machine id.
        Remote mac(*here, {});
        // On a loss, the tunnel is invalidated under the serial of the link this run was given.
        // The callback holds copies of what it needs.
        Remote vps(*linked, [tunnels = ctx.tunnels, id = id, serial = linked->serial] { tunnels->invalidate(id, serial); }, id);
        auto report = sync_pair(mac, vps, entry, d == decisions.end() ? none : d->second);
        log::info(TARGET, "skills synchronisés avec un VPS",
                  {{"machine", id}, {"to_remote", report.to_remote.size()}, {"to_local", report.to_local.size()},
                   {"incoming", report.incoming.size()}});
        results.emplace(id, std::move(report));
    }
    // Saved once, after the last machine. If that fails, the caller gets the error instead of the
    // reports, although skills may already have been written.
    if (auto saved = save_bases(ctx.sync_bases_path, bases); !saved) return std::unexpected(saved.error());
    return results;
}

} // namespace app::relay::skills_sync
