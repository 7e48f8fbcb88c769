/*
 * Turns an agent's held queue into JSON and back, and restores it at load time. The serialize
 * functions and their parsers share the entry helpers, so items, added items and turns have one
 * shape. load_queue goes through load_from, which prefers the journal to queue.json, lets
 * settle_taken compare a journal's queue with the message log, puts a cut turn back at the front
 * as a replay, filters the entries through valid_held and saves the outcome. Files that cannot be
 * used go to the trash through retire, and unreadable ones also produce a notice for the owner.
 */
#include "runner/queue.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "common/file.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/uuid.hpp"
#include "events/message_log.hpp"
#include "runner/queue_journal.hpp"
#include "runner/runner.hpp"

namespace dudove::runner {

namespace log = common::log;
using common::json::Json;
using common::json::Ordered;

namespace {

// An absent origin is written as null, which member reads back as absent.
Ordered origin_json(const std::optional<events::MsgOrigin>& origin) {
    return origin ? origin->to_json() : Ordered(nullptr);
}

// Folds a missing key and an explicit null into one case, so the writers may use either. The
// pointer leads into obj.
const Json* member(const Json& obj, const char* key) {
    auto it = obj.find(key);
    return it == obj.end() || it->is_null() ? nullptr : &*it;
}

// Gives an empty optional for no origin, the origin, or an error. A malformed origin must not pass
// for an absent one, since valid_held does not check where an entry without origin came from.
std::expected<std::optional<events::MsgOrigin>, std::string> read_origin(const Json& obj) {
    const Json* o = member(obj, "origin");
    if (!o) return std::optional<events::MsgOrigin>();
    auto origin = events::MsgOrigin::from_json(*o);
    if (!origin) return std::unexpected("origin: " + origin.error());
    return std::optional<events::MsgOrigin>(std::move(*origin));
}

// The bounds 0 and UINT32_MAX are asked for before the cast, so it cannot cut the value. An absent
// number reads as 0.
std::expected<std::uint32_t, std::string> read_u32(const Json& obj, const char* key) {
    auto v = common::json::get_opt_int(obj, key, 0, UINT32_MAX);
    if (!v) return std::unexpected(v.error());
    return static_cast<std::uint32_t>(v->value_or(0));
}

// The part that queue items, added items and turns have in common. An entry needs its text; origin
// may be missing, and missing replays count as 0.
std::expected<HeldItem, std::string> read_item(const Json& value) {
    if (!value.is_object()) return std::unexpected("items: objet attendu");
    auto text = common::json::get_string(value, "text");
    if (!text) return std::unexpected(text.error());
    auto origin = read_origin(value);
    if (!origin) return std::unexpected(origin.error());
    auto replays = read_u32(value, "replays");
    if (!replays) return std::unexpected(replays.error());
    return HeldItem{std::move(*text), std::move(*origin), *replays};
}

void log_drop(std::string_view message, std::string_view agent) { log::warn(message, {{"agent", agent}}); }

} // namespace

namespace {

// One entry as the compact writer puts it: keys in their declared order, each value in its own
// compact form.
void append_entry(std::string& out, const std::string& text, const std::optional<events::MsgOrigin>& origin,
                  std::uint32_t replays, std::optional<std::uint32_t> tools,
                  std::optional<std::uint64_t> log_after = std::nullopt) {
    // The keys are raw literals, while text and origin go through compact, which does the
    // escaping. Items pass neither tools nor log_after, so those keys appear for turns alone.
    out += R"({"text":)";
    out += common::json::compact(Ordered(text));
    out += R"(,"origin":)";
    out += common::json::compact(origin_json(origin));
    out += R"(,"replays":)";
    out += std::to_string(replays);
    if (tools) {
        out += R"(,"tools":)";
        out += std::to_string(*tools);
    }
    if (log_after) {
        out += R"(,"log_after":)";
        out += std::to_string(*log_after);
    }
    out += '}';
}

} // namespace

// Written entry by entry rather than through one tree of the whole queue: the queue is saved at
// every intake, and with hundreds of held messages the tree cost more than the write.
std::string serialize(const HeldQueue& queue) {
    // An empty queue gives {"hold_until":null,"items":[]}. An unset hold_until is spelled out as
    // null, whereas an unset turn or log_after is left out.
    std::string out = R"({"hold_until":)";
    out += queue.hold_until ? std::to_string(*queue.hold_until) : std::string("null");
    out += R"(,"items":[)";
    for (std::size_t i = 0; i < queue.items.size(); ++i) {
        if (i > 0) out += ',';
        const HeldItem& item = queue.items[i];
        append_entry(out, item.text, item.origin, item.replays, std::nullopt);
    }
    out += ']';
    if (queue.turn) {
        out += R"(,"turn":)";
        append_entry(out, queue.turn->text, queue.turn->origin, queue.turn->replays, queue.turn->tools,
                     queue.turn->log_after);
    }
    if (queue.log_after) {
        out += R"(,"log_after":)";
        out += std::to_string(*queue.log_after);
    }
    out += '}';
    return out;
}

namespace {

// Reads the common part with read_item, then the two fields a turn has beyond it. The prefix on
// its errors tells them from those of a held item.
std::expected<std::optional<HeldTurn>, std::string> read_turn(const Json& root) {
    const Json* turn = member(root, "turn");
    if (!turn) return std::optional<HeldTurn>();
    auto item = read_item(*turn);
    if (!item) return std::unexpected("turn: " + item.error());
    auto tools = read_u32(*turn, "tools");
    if (!tools) return std::unexpected("turn: " + tools.error());
    auto log_after = common::json::get_opt_int(*turn, "log_after", 0);
    if (!log_after) return std::unexpected("turn: " + log_after.error());
    HeldTurn out{std::move(item->text), std::move(item->origin), item->replays, *tools};
    // The lower bound of 0 asked for above keeps a negative number from turning into a huge offset
    // in this cast.
    if (*log_after) out.log_after = static_cast<std::uint64_t>(**log_after);
    return out;
}

// Strict: the first bad field or entry refuses the whole queue, and load_from then moves the file
// to the trash. items must be present even when empty. Whether an entry is still allowed is not
// judged here but in valid_held.
std::expected<HeldQueue, std::string> parse_queue_text(std::string_view bytes) {
    auto root = common::json::parse(bytes);
    if (!root) return std::unexpected(root.error());
    if (!root->is_object()) return std::unexpected("objet JSON attendu");
    HeldQueue queue;
    auto hold = common::json::get_opt_int(*root, "hold_until");
    if (!hold) return std::unexpected(hold.error());
    queue.hold_until = *hold;
    auto items = root->find("items");
    if (items == root->end()) return std::unexpected("missing field `items`");
    if (!items->is_array()) return std::unexpected("invalid type for field `items`: expected an array");
    for (const auto& value : *items) {
        auto item = read_item(value);
        if (!item) return std::unexpected(item.error());
        queue.items.push_back(std::move(*item));
    }
    auto turn = read_turn(*root);
    if (!turn) return std::unexpected(turn.error());
    queue.turn = std::move(*turn);
    auto log_after = common::json::get_opt_int(*root, "log_after", 0);
    if (!log_after) return std::unexpected(log_after.error());
    if (*log_after) queue.log_after = static_cast<std::uint64_t>(**log_after);
    return queue;
}

} // namespace

// Wraps the parser's text error as an invalid-data Error, so the helpers beneath it deal in plain
// strings.
std::expected<HeldQueue, common::Error> parse_queue(std::string_view bytes) {
    auto queue = parse_queue_text(bytes);
    if (!queue) return std::unexpected(common::Error::invalid(std::move(queue.error())));
    return std::move(*queue);
}

// With drop 2, one added text hi and nothing else set, this gives
// {"drop":2,"add":[{"text":"hi","origin":null,"replays":0}],"hold_until":null,"turn":null}. Unlike
// in the queue form, an unset turn is written as null; read_turn takes both forms as no turn.
std::string serialize(const QueueChange& change) {
    std::string out = R"({"drop":)";
    out += std::to_string(change.drop);
    out += R"(,"add":[)";
    for (std::size_t i = 0; i < change.add.size(); ++i) {
        if (i > 0) out += ',';
        append_entry(out, change.add[i].text, change.add[i].origin, change.add[i].replays, std::nullopt);
    }
    out += R"(],"hold_until":)";
    out += change.hold_until ? std::to_string(*change.hold_until) : std::string("null");
    out += R"(,"turn":)";
    if (change.turn)
        append_entry(out, change.turn->text, change.turn->origin, change.turn->replays, change.turn->tools,
                     change.turn->log_after);
    else out += "null";
    if (change.log_after) {
        out += R"(,"log_after":)";
        out += std::to_string(*change.log_after);
    }
    out += '}';
    return out;
}

namespace {

// Counterpart of parse_queue_text for one change, just as strict: a single bad entry refuses the
// change, and add must be present even when empty.
std::expected<QueueChange, std::string> parse_change_text(std::string_view bytes) {
    auto root = common::json::parse(bytes);
    if (!root) return std::unexpected(root.error());
    if (!root->is_object()) return std::unexpected("objet JSON attendu");
    QueueChange change;
    auto drop = common::json::get_int(*root, "drop", 0);
    if (!drop) return std::unexpected(drop.error());
    // Not negative, by the bound of 0 given above, so the cast does not wrap.
    change.drop = static_cast<std::size_t>(*drop);
    auto add = root->find("add");
    if (add == root->end()) return std::unexpected("missing field `add`");
    if (!add->is_array()) return std::unexpected("invalid type for field `add`: expected an array");
    for (const auto& value : *add) {
        auto item = read_item(value);
        if (!item) return std::unexpected(item.error());
        change.add.push_back(std::move(*item));
    }
    auto hold = common::json::get_opt_int(*root, "hold_until");
    if (!hold) return std::unexpected(hold.error());
    change.hold_until = *hold;
    auto turn = read_turn(*root);
    if (!turn) return std::unexpected(turn.error());
    change.turn = std::move(*turn);
    auto log_after = common::json::get_opt_int(*root, "log_after", 0);
    if (!log_after) return std::unexpected(log_after.error());
    if (*log_after) change.log_after = static_cast<std::uint64_t>(**log_after);
    return change;
}

} // namespace

std::expected<QueueChange, common::Error> parse_change(std::string_view bytes) {
    auto change = parse_change_text(bytes);
    if (!change) return std::unexpected(common::Error::invalid(std::move(change.error())));
    return std::move(*change);
}

fs::path queue_path(const home::Home& home, std::string_view agent) { return home.agent_dir(agent) / "queue.json"; }

// The temporary name lies in the agent's directory beside queue.json, hence normally on the same
// file system, which a rename into place needs.
std::expected<void, common::Error> write_queue_file(const home::Home& home, std::string_view agent,
                                                    std::string_view bytes) {
    auto written = home::write_private_via(queue_path(home, agent), home.agent_dir(agent) / "queue.json.tmp", bytes);
    if (!written) return std::unexpected(common::Error::io(std::move(written.error())));
    return {};
}

namespace {

// Where the file went; none when it stays (or was not there).
std::optional<fs::path> retire(const home::Home& home, std::string_view agent, const fs::path& path,
                               std::string_view ext, std::int64_t now_ms) {
    // symlink_status does not follow links, so a dangling link is moved too. A missing file sets
    // ec and ends here without a log line, so retiring a file that is not there does nothing.
    std::error_code ec;
    (void)fs::symlink_status(path, ec);
    if (ec) return std::nullopt;
    // Two moves may fall in the same millisecond, and rename would replace a file already there;
    // the uuid keeps the names apart.
    const fs::path dest = home.trash_dir() / fmt::format("{}-queue-{}-{}{}", agent, now_ms, common::uuid::v4(), ext);
    fs::create_directories(home.trash_dir(), ec);
    if (ec) {
        log::error("queue.json non déplacé", {{"agent", agent}, {"error", ec.message()}});
        return std::nullopt;
    }
    // rename does not cross file systems: with the trash on another one it fails, and the file
    // stays where it is.
    fs::rename(path, dest, ec);
    if (ec) {
        log::error("queue.json non déplacé", {{"agent", agent}, {"error", ec.message()}});
        return std::nullopt;
    }
    log::info("file tenue vidée — queue.json à la corbeille", {{"agent", agent}});
    return dest;
}

} // namespace

// A failed move is logged by retire and not reported to the caller.
void retire_queue_file(const home::Home& home, std::string_view agent, std::int64_t now_ms) {
    (void)retire(home, agent, queue_path(home, agent), ".json", now_ms);
}

void retire_journal(const home::Home& home, std::string_view agent, std::int64_t now_ms) {
    (void)retire(home, agent, journal_path(home, agent), ".journal", now_ms);
}

// Checks one stored entry against the present settings. An entry with no origin, or a kind other
// than session and telegram, goes straight to the replay bound. A refused origin drops the entry,
// while too many replays are lowered and the entry is kept. lowered may be null; it is set to true
// and not reset, so one flag can serve a whole loop.
std::optional<HeldItem> valid_held(std::string_view agent, HeldItem item,
                                   const std::optional<telegram::config::TgSettings>& tg, bool* lowered) {
    if (item.origin) {
        if (const auto* session = item.origin->session()) {
            // The stored name has to equal its own cleaned form. A name that cleaning would alter
            // is refused, not repaired.
            auto clean = events::clean_session_name(session->name);
            if (!clean || *clean != session->name) {
                log_drop("file tenue : nom de session invalide — entrée écartée", agent);
                return std::nullopt;
            }
        } else if (const auto* o = item.origin->telegram()) {
            // Without settings no chat is known, so Telegram entries are dropped. Otherwise the
            // chat must be the configured group or the private chat of an allowed user, where
            // Telegram uses the user's own positive id as the chat id.
            bool known = false;
            if (tg) {
                if (tg->group_chat_id && *tg->group_chat_id == o->chat_id) known = true;
                if (o->chat_id > 0)
                    for (const auto& user : tg->allowed_users)
                        if (user.id == o->chat_id) known = true;
            }
            if (!known) {
                log_drop("file tenue : origine inconnue (ni groupe ni chat privé autorisé) — entrée écartée", agent);
                return std::nullopt;
            }
            // A depth of 3 still passes, 4 does not.
            if (o->depth > 3) {
                log_drop("file tenue : profondeur de relais hors borne — entrée écartée", agent);
                return std::nullopt;
            }
        }
    }
    if (item.replays > REPLAYS_MAX) {
        item.replays = REPLAYS_MAX;
        if (lowered) *lowered = true;
        log::warn("file tenue : rejeux ramenés à la borne", {{"agent", agent}});
    }
    return item;
}

namespace {

// The journal's queue when one stands and reads; an unreadable one goes to the trash, and
// `trashed` gets what the owner must hear of it.
std::optional<HeldQueue> journal_queue(const home::Home& home, std::string_view agent, std::int64_t now_ms,
                                       std::optional<std::string>& trashed) {
    // Two layers: an error when the file could not be read, an empty optional when there is none.
    // A missing journal leaves trashed alone.
    auto bytes = common::file::read_if_exists(journal_path(home, agent));
    if (bytes && !*bytes) return std::nullopt;
    std::optional<HeldQueue> queue;
    // queue stays empty after a read error as well as after a failed replay, so both take the path
    // below.
    if (bytes) queue = replay_journal(**bytes);
    if (queue) return queue;
    log::error("journal de la file illisible — déplacé à la corbeille", {{"agent", agent}});
    // Moved first, so the notice can name the new place. The texts come from the bytes already in
    // memory; after a read error there are none to list.
    const auto dest = retire(home, agent, journal_path(home, agent), ".journal", now_ms);
    const std::vector<std::string> texts = bytes ? journal_texts(**bytes) : std::vector<std::string>{};
    std::string held;
    for (const auto& text : texts) held += fmt::format("\n• {}", excerpt(text));
    trashed = fmt::format("⚠️ journal de la file illisible — {} ; ces messages attendaient peut-être encore, "
                          "renvoie ceux qui n'ont pas eu de réponse :{}",
                          dest ? fmt::format("gardé dans {}", dest->string()) : std::string("laissé en place"),
                          texts.empty() ? std::string(" aucun n'a pu être lu.") : held);
    return std::nullopt;
}

} // namespace

namespace {

constexpr std::string_view REPLAY_FRESH = "Commence par dire en une phrase que tu reprends ce message.";
constexpr std::string_view REPLAY_AFTER_TOOLS =
    "Ce tour avait déjà lancé des outils avant la coupure : vérifie ce qui a déjà été fait et ne répète aucune "
    "publication ni aucun envoi. Commence par dire en une phrase que tu reprends.";

// REPLAY_MARK has to come first: load_from recognises a replayed turn by that prefix and gives up
// on it when it is cut again. tools picks the wording that warns against repeating work already
// done.
std::string replay_text(const std::string& text, bool tools) {
    return fmt::format("{} {}\n\n{}", REPLAY_MARK, tools ? REPLAY_AFTER_TOOLS : REPLAY_FRESH, text);
}

bool is_role(const Json& line, std::string_view role) {
    auto it = line.find("role");
    return it != line.end() && it->is_string() && it->get_ref<const std::string&>() == role;
}

// The user line a fresh turn of this message posts, whatever its id and time.
bool is_owner_line(const Json& line, const std::string& text, const std::optional<events::MsgOrigin>& origin) {
    // Id and time are given as 0 and skipped in the comparison. The test goes one way: the other
    // keys of want must stand in line with equal values, while further keys in line do not matter.
    const Json want = events::log_line(turn_user_msg(text, origin), 0, 0);
    for (const auto& [key, value] : want.items()) {
        if (key == "id" || key == "ms") continue;
        auto it = line.find(key);
        if (it == line.end() || *it != value) return false;
    }
    return true;
}

// The turns that began after the last save the disk took (a full disk refused the saves of their
// take): they took the held messages from the front, one after the other, each posting its user
// line. A message whose turn answered, or was followed by another, is not run again; one whose
// turn was cut before a word is replayed as a cut turn is. None is guessed at: the first that the
// log does not show taken ends the search.
// Whether it changed the queue.
bool settle_taken(const home::Home& home, std::string_view agent, HeldQueue& file) {
    // Without a log position there is no telling which lines came after the save.
    if (!file.log_after) return false;
    // A save during the turn on disk (its first tool use) came after its user line: read from there.
    std::uint64_t from = *file.log_after;
    // The earlier position wins: starting from the later one could skip the turn's own user line,
    // and the match below would fail.
    if (file.turn && file.turn->replays == 0 && file.turn->log_after) from = std::min(from, *file.turn->log_after);
    const std::vector<Json> after = events::read_after(home.agent_dir(agent), from);
    // next_user and the loops below move this one cursor forward, so a log line is matched to one
    // message at most.
    std::size_t at = 0;
    const auto next_user = [&] {
        while (at < after.size() && !is_role(after[at], "user")) ++at;
        return at < after.size();
    };
    // The turn on disk posted its own line first, when it was a fresh one; cut, it let no other begin.
    if (file.turn && file.turn->replays == 0) {
        // If the next user line is not the turn's own, the log and the queue do not agree, and the
        // queue is left as it was.
        if (!next_user() || !is_owner_line(after[at], file.turn->text, file.turn->origin)) return false;
        ++at;
    }
    std::size_t answered = 0;
    bool cut = false;
    // Walks items and log in step. With A, B and C held and a log of user A, agent reply, user B,
    // A is answered, B was cut and C is untouched; the queue becomes B as a replay, then C.
    for (HeldItem& item : file.items) {
        // A replay posts no user line, so an item with replays above 0 cannot be matched to the
        // log and ends the walk.
        if (item.replays > 0 || !next_user() || !is_owner_line(after[at], item.text, item.origin)) break;
        bool said = false;
        // Scans up to the next user line. A notice does not count as an answer.
        for (++at; at < after.size() && !is_role(after[at], "user"); ++at)
            if (is_role(after[at], "agent") && !after[at].value("notice", false)) said = true;
        // Stopping before the end of the log means another user line follows, so this turn was
        // over even if it said nothing.
        if (said || at < after.size()) {
            ++answered;
            continue;
        }
        log::warn("message pris avant l'arrêt sans que le disque le sache — repris une fois", {{"agent", agent}});
        // The disk has no record of this turn, so whether it used tools is not known here; true
        // picks the cautious wording. The count of 1 marks the item as a replay.
        item = HeldItem{replay_text(item.text, true), std::move(item.origin), 1};
        cut = true;
        break;
    }
    // Nothing was settled, so a turn on disk stays and load_from handles it as cut.
    if (answered == 0 && !cut) return false;
    // A later turn began: the one on disk had ended.
    file.turn.reset();
    // The cut message was the first item and has been rewritten in place, so nothing needs
    // removing.
    if (answered == 0) return true;
    log::warn("messages déjà répondus avant l'arrêt — pas repris", {{"agent", agent}, {"count", answered}});
    // The answered messages are the first ones in the list, since the loop stops at the first that
    // is not; a cut one becomes the new front.
    file.items.erase(file.items.begin(), file.items.begin() + static_cast<std::ptrdiff_t>(answered));
    return true;
}

// The order matters: the queue is settled against the log, the cut turn goes back among the items,
// then the entries are validated and saved. Inserting the turn before validation puts its origin
// through the same checks as the held messages.
LoadedQueue load_from(const home::Home& home, std::string_view agent, std::int64_t now_ms, const PostLine& post_line,
                      std::optional<std::string>& trashed) {
    std::optional<HeldQueue> file = journal_queue(home, agent, now_ms, trashed);
    const bool from_journal = file.has_value();
    if (!file) {
        // Its messages are lost to this start: the owner hears of it, as of an unreadable journal.
        auto to_trash = [&] {
            const auto dest = retire(home, agent, queue_path(home, agent), ".json", now_ms);
            const std::string words =
                fmt::format("⚠️ file tenue illisible — {} ; des messages attendaient peut-être encore, renvoie ceux qui "
                            "n'ont pas eu de réponse.",
                            dest ? fmt::format("queue.json gardé dans {}", dest->string()) : std::string("queue.json laissé en place"));
            // An unreadable journal beside it is told too.
            trashed = trashed ? *trashed + "\n" + words : words;
        };
        auto bytes = common::file::read_if_exists(queue_path(home, agent));
        if (!bytes) {
            log::error("file tenue illisible — déplacée à la corbeille",
                       {{"agent", agent}, {"error", common::errno_text(bytes.error())}});
            to_trash();
            return {};
        }
        // Neither a journal queue nor a queue.json: nothing was held. trashed may still carry the
        // notice about an unreadable journal.
        if (!*bytes) return {};
        auto parsed = parse_queue(**bytes);
        if (!parsed) {
            log::error("file tenue invalide — déplacée à la corbeille", {{"agent", agent}, {"error", parsed.error()}});
            to_trash();
            return {};
        }
        file = std::move(*parsed);
    }

    // This may clear the turn, so had_turn is read after it; settled then takes care that the file
    // is rewritten all the same.
    const bool settled = from_journal && settle_taken(home, agent, *file);
    file->log_after.reset();

    const bool had_turn = file->turn.has_value();
    if (file->turn) {
        HeldTurn& turn = *file->turn;
        // The mark shows that the turn already had its one replay. It is not queued again, and the
        // reset below drops it.
        if (turn.text.starts_with(REPLAY_MARK)) {
            log::warn("tour repris puis coupé à nouveau — abandonné", {{"agent", agent}});
        } else {
            log::info("tour coupé par un arrêt — repris une fois", {{"agent", agent}, {"tools", turn.tools}});
            // Killed between saving the turn and writing its user line: the line is written now,
            // before the file forgets the turn, since the replay posts none.
            if (turn.log_after && post_line &&
                !events::has_line_after(home.agent_dir(agent), *turn.log_after, "user")) {
                log::warn("tour coupé avant sa ligne au fil — ligne écrite à la reprise", {{"agent", agent}});
                // Reached when the log shows no user line after the position saved with the turn.
                // An empty post_line skips the step.
                post_line(turn);
            }
            std::string text = replay_text(turn.text, turn.tools > 0);
            // In front, because it began before the messages still held. replays is at least 1,
            // the sign by which settle_taken knows a replay.
            file->items.insert(file->items.begin(),
                               HeldItem{std::move(text), std::move(turn.origin), std::max<std::uint32_t>(turn.replays, 1)});
        }
        file->turn.reset();
    }

    // Left empty when the settings cannot be read; valid_held then refuses Telegram entries and
    // judges the others as usual.
    std::optional<telegram::config::TgSettings> tg;
    if (auto settings = telegram::config::load_settings(home)) tg = std::move(*settings);
    else log::warn("file tenue : réglages Telegram illisibles — entrées Telegram écartées", {{"agent", agent}});

    // Starts without a turn: by now it is either back among the items or given up.
    HeldQueue kept{file->hold_until, {}, std::nullopt};
    std::size_t dropped = 0;
    bool lowered = false;
    for (auto& item : file->items) {
        if (auto ok = valid_held(agent, std::move(item), tg, &lowered)) kept.items.push_back(std::move(*ok));
        else ++dropped;
    }

    const std::string written = serialize(kept);
    // Whether kept differs from what was stored. A turn counts even when it was given up, since
    // the file must forget it.
    const bool changed = had_turn || dropped > 0 || lowered || settled;
    bool in_trash = false;
    // An unchanged queue.json is left alone, while a journal is folded into queue.json even when
    // nothing changed.
    if (changed || from_journal) {
        // A journal that says otherwise would outlive a kill between the two writes below.
        bool done = !changed || !from_journal ||
                    home::write_private_via(journal_path(home, agent), home.agent_dir(agent) / "queue.journal.tmp",
                                            written + '\n');
        // Not tried when the journal rewrite failed; done stays false and the files are retired
        // below.
        done = done && write_queue_file(home, agent, written);
        if (done) {
            // Comes after queue.json is written: a kill before this point leaves a journal that
            // still gives the same queue.
            if (from_journal) remove_journal(home, agent);
            if (changed)
                log::warn("file tenue réécrite avec les seules entrées valides",
                          {{"agent", agent}, {"kept", kept.items.size()}, {"dropped", dropped}});
        } else {
            log::error("file tenue validée non réécrite — fichier déplacé à la corbeille, entrées validées gardées en "
                       "mémoire",
                       {{"agent", agent}});
            // Left in place, the old files could bring back refused entries or the cut turn at the
            // next start. The valid entries live on in memory.
            retire_queue_file(home, agent, now_ms);
            retire_journal(home, agent, now_ms);
            in_trash = true;
        }
    }
    // hold_until goes too: without items there is nothing to hold back.
    if (kept.items.empty()) {
        log::warn("file tenue : aucune entrée valide — ignorée", {{"agent", agent}});
        return {};
    }
    log::info("file tenue rechargée après un arrêt", {{"agent", agent},
                                                      {"kept", kept.items.size()},
                                                      {"dropped", dropped},
                                                      {"hold", kept.hold_until.has_value()}});
    LoadedQueue out;
    // A copy: the queue on disk is what the first save's line is written against.
    out.held.assign(kept.items.begin(), kept.items.end());
    out.hold_until = kept.hold_until;
    // on_disk stays unset once the files were sent to the trash, as no saved queue is left to
    // write a change against. kept is moved last, after its items were copied and hold_until was
    // read.
    if (!in_trash) out.on_disk = std::move(kept);
    return out;
}

} // namespace

// trashed is kept apart from the result so that the notice survives the early returns of
// load_from, which hand back an empty LoadedQueue.
LoadedQueue load_queue(const home::Home& home, std::string_view agent, std::int64_t now_ms,
                       const PostLine& post_line) {
    std::optional<std::string> trashed;
    LoadedQueue out = load_from(home, agent, now_ms, post_line, trashed);
    out.trashed_notice = std::move(trashed);
    return out;
}

} // namespace dudove::runner
