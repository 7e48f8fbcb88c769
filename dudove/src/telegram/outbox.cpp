/*
 * Holds outgoing operations in memory, mirrors them to a JSON file and hands them one at a time to
 * a caller's send function. `push` appends an item, writes the file and wakes the worker; `cycle`
 * picks a due item, sends a copy without the lock, then finds the item again by id and removes,
 * delays or rewrites it. `state_` guards the queue and the change counter, while `on_drop_mu_`
 * guards the hook pointer alone. Hooks and sends run with neither lock held. `Outbox::open` loads
 * the file before the object is shared, and `Worker` runs the loop on its own thread until it is
 * destroyed.
 */
#include "telegram/outbox.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/home.hpp"
#include "common/error.hpp"
#include "common/file.hpp"
#include "common/log.hpp"
#include "common/thread.hpp"
#include "telegram/format.hpp"

namespace dudove::telegram::outbox {

namespace {

using common::json::ParseError;

// TEXT_CAP less the 14 bytes of CUT_MARK in UTF-8 (3 for the ellipsis, 2 for the é, 9 for the
// rest): 65,536 - 14 = 65,522. Changing the mark or the cap means changing this too, or a cut text
// may exceed the cap.
constexpr std::size_t CUT_POINT = 65'522;
constexpr std::string_view CUT_MARK = "… (tronqué)";
constexpr std::chrono::milliseconds IDLE_WAIT{1000};

// Merges lambdas into one visitor for `std::visit`. An `Op` alternative that no lambda accepts
// fails to compile, so a new operation cannot be forgotten in `op_json` or `push`.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

std::string quote(std::string_view text) { return common::json::compact(Json(text)); }

// Absent values are written as an explicit null, which the optional readers in `read_op` take back
// as absent. A `Json` value is pasted in compact form, not quoted as a string.
template <class T>
std::string or_null(const std::optional<T>& value) {
    if (!value) return "null";
    if constexpr (std::is_same_v<T, std::string>)
        return quote(*value);
    else if constexpr (std::is_same_v<T, Json>)
        return common::json::compact(*value);
    else
        return std::to_string(*value);
}

// The inverse of `read_op`: the "op" tag selects the reader there, so tags and keys must change on
// both sides together. Doubled braces are literal braces for fmt.
std::string op_json(const Op& op) {
    return std::visit(
        Overloaded{
            [](const Send& s) {
                return fmt::format(R"({{"op":"send","chat_id":{},"text":{},"html":{},"reply_to":{},"keyboard":{},"approval":{}}})",
                                   s.chat_id, quote(s.text), s.html ? "true" : "false", or_null(s.reply_to),
                                   or_null(s.keyboard), or_null(s.approval));
            },
            [](const Edit& e) {
                // "html" only for a plain edit: every HTML edit keeps the file's usual form.
                return fmt::format(R"({{"op":"edit","chat_id":{},"message_id":{},"text":{}{}}})", e.chat_id,
                                   e.message_id, quote(e.text), e.html ? "" : R"(,"html":false)");
            },
            [](const File& f) {
                return fmt::format(R"({{"op":"file","chat_id":{},"path":{},"caption":{},"reply_to":{}}})", f.chat_id,
                                   quote(f.path), or_null(f.caption), or_null(f.reply_to));
            },
        },
        op);
}

// Readers naming the field in their error, as the file's other readers do.
std::expected<const Json*, std::string> need(const Json& obj, std::string_view key) {
    // The returned pointer refers into `obj` and is valid only while that object lives unchanged.
    auto it = obj.find(key);
    if (it == obj.end()) return std::unexpected(fmt::format("missing field `{}`", key));
    return &*it;
}

// Ids may use the full unsigned range, beyond what a signed read could hold. A non-negative signed
// number is accepted as well; -1 and 3.0 are refused.
std::expected<std::uint64_t, std::string> read_u64(const Json& value, std::string_view key) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    return std::unexpected(fmt::format("invalid type for field `{}`: expected an unsigned integer", key));
}

// Fields are read in turn and the first error is returned, so no half-filled operation gets out.
// An unknown tag is an error too, which makes `parse` refuse the whole file.
std::expected<Op, std::string> read_op(const Json& obj) {
    if (!obj.is_object()) return std::unexpected(std::string("invalid type for field `op`: expected an object"));
    auto tag = common::json::get_string(obj, "op");
    if (!tag) return std::unexpected(tag.error());
    if (*tag == "send") {
        Send s;
        auto chat = common::json::get_int(obj, "chat_id");
        if (!chat) return std::unexpected(chat.error());
        auto text = common::json::get_string(obj, "text");
        if (!text) return std::unexpected(text.error());
        auto html = common::json::get_bool(obj, "html");
        if (!html) return std::unexpected(html.error());
        auto reply = common::json::get_opt_int(obj, "reply_to");
        if (!reply) return std::unexpected(reply.error());
        auto approval = common::json::get_opt_string(obj, "approval");
        if (!approval) return std::unexpected(approval.error());
        s.chat_id = *chat;
        s.text = std::move(*text);
        s.html = *html;
        s.reply_to = *reply;
        s.approval = std::move(*approval);
        // A missing keyboard and a null one both mean none; any other value is kept without
        // checking its shape.
        if (auto it = obj.find("keyboard"); it != obj.end() && !it->is_null()) s.keyboard = *it;
        return s;
    }
    if (*tag == "edit") {
        auto chat = common::json::get_int(obj, "chat_id");
        if (!chat) return std::unexpected(chat.error());
        auto message = common::json::get_int(obj, "message_id");
        if (!message) return std::unexpected(message.error());
        auto text = common::json::get_string(obj, "text");
        if (!text) return std::unexpected(text.error());
        auto html = common::json::get_opt_bool(obj, "html");
        if (!html) return std::unexpected(html.error());
        // A missing "html" means true, matching `op_json`, which writes the key only when it is
        // false.
        return Edit{*chat, *message, std::move(*text), html->value_or(true)};
    }
    if (*tag == "file") {
        auto chat = common::json::get_int(obj, "chat_id");
        if (!chat) return std::unexpected(chat.error());
        auto path = common::json::get_string(obj, "path");
        if (!path) return std::unexpected(path.error());
        auto caption = common::json::get_opt_string(obj, "caption");
        if (!caption) return std::unexpected(caption.error());
        auto reply = common::json::get_opt_int(obj, "reply_to");
        if (!reply) return std::unexpected(reply.error());
        return File{*chat, std::move(*path), std::move(*caption), *reply};
    }
    return std::unexpected(fmt::format("unknown variant `{}`", *tag));
}

std::expected<Item, std::string> read_item(const Json& obj) {
    if (!obj.is_object()) return std::unexpected(std::string("invalid type: expected an item object"));
    Item item;
    auto id_value = need(obj, "id");
    if (!id_value) return std::unexpected(id_value.error());
    auto id = read_u64(**id_value, "id");
    if (!id) return std::unexpected(id.error());
    auto agent = common::json::get_string(obj, "agent");
    if (!agent) return std::unexpected(agent.error());
    auto op_value = need(obj, "op");
    if (!op_value) return std::unexpected(op_value.error());
    auto op = read_op(**op_value);
    if (!op) return std::unexpected(op.error());
    // The upper bound makes the later narrowing to 32 bits lossless.
    auto attempts = common::json::get_int(obj, "attempts", 0, std::numeric_limits<std::uint32_t>::max());
    if (!attempts) return std::unexpected(attempts.error());
    auto not_before = common::json::get_int(obj, "not_before_ms");
    if (!not_before) return std::unexpected(not_before.error());
    auto created = common::json::get_int(obj, "created_ms");
    if (!created) return std::unexpected(created.error());
    item.id = *id;
    item.agent = std::move(*agent);
    item.op = std::move(*op);
    item.attempts = static_cast<std::uint32_t>(*attempts);
    item.not_before_ms = *not_before;
    item.created_ms = *created;
    return item;
}

std::string_view category_name(ParseError::Kind kind) {
    switch (kind) {
    case ParseError::Kind::syntax: return "syntax";
    case ParseError::Kind::data: return "data";
    case ParseError::Kind::eof: return "eof";
    }
    return "data";
}

// Guards only the upper end, which is enough here because the callers add waits of at least 1,000
// ms. Adding 10 to the maximum less 5 gives the maximum instead of overflowing.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b) return std::numeric_limits<std::int64_t>::max();
    return a + b;
}

// Doubles from one second: 0 attempts gives 1,000 ms, 3 gives 8,000, 8 gives 256,000, and from 9
// on 512,000 is cut to 300,000. Limiting the exponent also keeps the shift within 64 bits for any
// attempt count.
std::int64_t backoff_ms(std::uint32_t attempts) {
    return std::min<std::int64_t>(std::int64_t{1000} << std::min<std::uint32_t>(attempts, 9), 300'000);
}

} // namespace

std::int64_t chat_of(const Op& op) {
    return std::visit([](const auto& o) { return o.chat_id; }, op);
}

std::string cap_text(std::string_view text) {
    if (text.size() <= TEXT_CAP) return std::string(text);
    // `text[cut]` is the first byte left out. If it is a UTF-8 continuation byte, a character
    // straddles the cut, so the cut moves back to that character's first byte: a two-byte é
    // starting at 65,521 is dropped whole.
    std::size_t cut = CUT_POINT;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    std::string out(text.substr(0, cut));
    out += CUT_MARK;
    return out;
}

// Built by hand so that the key order does not depend on the JSON library. An empty, never used
// queue gives {"next_id":0,"items":[]}, which `parse` reads back to an equal value.
std::string serialize(const Saved& saved) {
    std::string out = fmt::format(R"({{"next_id":{},"items":[)", saved.next_id);
    bool first = true;
    for (const Item& item : saved.items) {
        if (!first) out += ',';
        first = false;
        out += fmt::format(R"({{"id":{},"agent":{},"op":{},"attempts":{},"not_before_ms":{},"created_ms":{}}})", item.id,
                           quote(item.agent), op_json(item.op), item.attempts, item.not_before_ms, item.created_ms);
    }
    out += "]}";
    return out;
}

// All or nothing: one bad item refuses the whole text, and `load` then sets the file aside.
// Missing or null "next_id" and "items" keep their defaults, so {} is a valid empty queue.
std::expected<Saved, ReadError> parse(std::string_view text) {
    auto value = common::json::parse_detailed(text);
    if (!value) return std::unexpected(ReadError{value.error().kind, value.error().line, value.error().column,
                                                 value.error().message});
    // Errors found after the parse are placed at the end of the text, where the reader stopped.
    auto data_error = [&](std::string message) {
        std::size_t line = 1, column = 1;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '\n') {
                ++line;
                column = 1;
            } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
                ++column;
            }
        }
        return std::unexpected(ReadError{ParseError::Kind::data, line, column, std::move(message)});
    };
    if (!value->is_object()) return data_error("invalid type: expected an object");
    Saved saved;
    if (auto it = value->find("next_id"); it != value->end() && !it->is_null()) {
        auto next = read_u64(*it, "next_id");
        if (!next) return data_error(next.error());
        saved.next_id = *next;
    }
    if (auto it = value->find("items"); it != value->end() && !it->is_null()) {
        if (!it->is_array()) return data_error("invalid type for field `items`: expected an array");
        for (const Json& entry : *it) {
            auto item = read_item(entry);
            if (!item) return data_error(item.error());
            saved.items.push_back(std::move(*item));
        }
    }
    return saved;
}

FailureStep after_failure(const Item& item, const TgError& error, std::int64_t now_ms) {
    // `created_ms` comes from the file and may be any 64-bit value, so the difference is taken in
    // 128 bits. The age is judged only after a failure: an item older than the limit still gets
    // one send.
    if (static_cast<__int128>(now_ms) - item.created_ms > AGE_LIMIT_MS) return GiveUp{"trop vieux (24 h)"};
    switch (error.kind) {
    case TgError::Kind::Api:
        if (error.code == 400) {
            // The message already shows this text, so another try would change nothing.
            if (error.text.find("not modified") != std::string::npos) return GiveUp{"déjà à jour"};
            const auto* send = std::get_if<Send>(&item.op);
            // Only an HTML send gets a second chance as plain text; an HTML edit is given up.
            // `cycle` clears `html` on that path, so the same refusal cannot lead here twice.
            if (error.text.find("can't parse entities") != std::string::npos && send && send->html) return Plain{};
            return GiveUp{"refusé par Telegram"};
        }
        if (error.code == 429) {
            const std::int64_t wait =
                error.retry_after
                    ? static_cast<std::int64_t>(std::clamp<std::uint64_t>(*error.retry_after, 1, 86'400)) * 1000
                    : 1000;
            return Retry{saturating_add(now_ms, wait)};
        }
        // `item.attempts` does not yet include the failure at hand, so the first one waits 1 s and
        // the second 2 s.
        if (error.code >= 500) return Retry{saturating_add(now_ms, backoff_ms(item.attempts))};
        return GiveUp{"refusé par Telegram"};
    case TgError::Kind::Network: return Retry{saturating_add(now_ms, backoff_ms(item.attempts))};
    case TgError::Kind::Local: break;
    }
    return GiveUp{"erreur locale"};
}

std::string err_code(const TgError& error) {
    switch (error.kind) {
    case TgError::Kind::Api: return std::to_string(error.code);
    case TgError::Kind::Network: return "réseau";
    case TgError::Kind::Local: break;
    }
    return "local";
}

std::shared_ptr<Outbox> Outbox::open(fs::path path, const common::Clock& clock) {
    // The constructor is private, so `std::make_shared` cannot reach it. The clock is kept by
    // reference and must outlive the outbox.
    std::shared_ptr<Outbox> outbox(new Outbox(std::move(path), clock));
    outbox->load();
    return outbox;
}

// Takes no lock, because `open` calls it before anyone else has the object. Restored items keep
// their attempts and retry dates.
void Outbox::load() {
    auto data = common::file::read(path_);
    if (!data) {
        // No file yet is the normal first start: the queue is empty and writing stays enabled.
        if (data.error() == ENOENT) return;
        // Whatever stands there may still hold messages: it is never replaced during this run.
        persist_ok_ = false;
        common::log::error("telegram: file d'envoi illisible — file vide, persistance désactivée",
                           {{"error", common::errno_text(data.error())}});
        return;
    }
    auto parsed = parse(*data);
    if (!parsed) {
        fs::path aside = path_;
        // With the clock at 5000, "queue.json" is set aside as "queue.bad-5000"; the time keeps
        // successive copies apart.
        aside.replace_extension(fmt::format("bad-{}", clock_.now_ms()));
        std::string moved = "ok";
        if (std::rename(path_.c_str(), aside.c_str()) != 0) {
            moved = fmt::format("échec : {}", common::errno_text(errno));
            // The unreadable file still stands under the real name, so writing has to stop or the
            // next `persist` would replace it.
            persist_ok_ = false;
        }
        common::log::error("telegram: file d'envoi illisible — mise de côté, file vide",
                           {{"category", category_name(parsed.error().category)},
                            {"line", parsed.error().line},
                            {"column", parsed.error().column},
                            {"aside", aside.string()},
                            {"moved", moved},
                            {"persist_ok", persist_ok_}});
        return;
    }
    saved_ = std::move(*parsed);
    common::log::info("telegram: file d'envoi rechargée", {{"items", saved_.items.size()}});
}

// Writes the whole queue each time. A failure is logged and not returned: memory stays ahead of
// the file, and the next successful write brings the file up to date.
void Outbox::persist() {
    if (!persist_ok_) return;
    std::string bytes;
    try {
        bytes = serialize(saved_);
    } catch (const std::exception& e) {
        common::log::error("telegram: file d'envoi non sérialisée", {{"error", e.what()}});
        return;
    }
    if (auto written = home::write_private(path_, bytes); !written)
        common::log::error("telegram: file d'envoi non écrite", {{"error", written.error()}});
}

// The shared pointer is copied under its own lock and called after release, so a hook may call
// `push` or `set_on_drop` without deadlock, and a replaced hook lives until its running call ends.
void Outbox::dropped(const std::vector<Item>& items) {
    std::shared_ptr<DropHook> hook;
    {
        std::lock_guard lock(on_drop_mu_);
        hook = on_drop_;
    }
    if (!hook || !*hook) return;
    for (const Item& item : items) {
        try {
            (*hook)(item);
        } catch (...) {
            // An exception stops here, so it neither skips the remaining items nor reaches the
            // caller of `push`.
            common::log::error("telegram: panique dans le crochet d'abandon", {{"agent", item.agent}, {"id", item.id}});
        }
    }
}

// Takes all queued sends that carry an approval, whatever their age. It therefore belongs after
// `open` and before new cards are pushed or the worker starts; otherwise fresh cards lose their
// buttons or old ones leave with them.
std::size_t Outbox::expire_approvals(std::string_view note) {
    std::lock_guard lock(state_);
    std::size_t count = 0;
    for (Item& item : saved_.items) {
        auto* send = std::get_if<Send>(&item.op);
        if (!send || !send->approval) continue;
        // Clearing the approval also makes a second call skip this item, so the note is not added
        // twice.
        send->approval.reset();
        send->keyboard.reset();
        send->text += "\n\n";
        // The note joins text that Telegram will parse as HTML, so it is escaped there and left as
        // is in plain text.
        send->text += send->html ? fmt::format("<b>{}</b>", format::escape(note)) : std::string(note);
        send->text = cap_text(send->text);
        ++count;
    }
    if (count > 0) {
        persist();
        common::log::info("telegram: validations en file d'avant le redémarrage — envoyées sans boutons",
                          {{"count", count}});
    }
    return count;
}

void Outbox::set_on_drop(DropHook hook) {
    std::lock_guard lock(on_drop_mu_);
    // Puts a new function in place instead of assigning into the old one, which another thread may
    // be calling at this moment.
    on_drop_ = std::make_shared<DropHook>(std::move(hook));
}

std::uint64_t Outbox::push(std::string_view agent, Op op) {
    std::optional<Item> victim;
    std::uint64_t id;
    {
        std::lock_guard lock(state_);
        // Incremented before use, so a new queue starts at id 1. The counter is saved with the
        // items, and `cycle` relies on ids to find an item again after a send.
        id = ++saved_.next_id;
        const std::int64_t now = clock_.now_ms();
        std::visit(Overloaded{[](Send& s) { s.text = cap_text(s.text); }, [](Edit& e) { e.text = cap_text(e.text); },
                              [](File& f) {
                                  if (f.caption) f.caption = cap_text(*f.caption);
                              }},
                   op);
        // Makes room before adding, so the queue stays at 500. The agent's own oldest item goes
        // first; if it has none queued, the oldest of the whole queue goes. The victim may be the
        // item being sent right now, which `cycle` allows for.
        if (saved_.items.size() >= QUEUE_CAP) {
            auto it = std::find_if(saved_.items.begin(), saved_.items.end(),
                                   [&](const Item& i) { return i.agent == agent; });
            if (it == saved_.items.end()) it = saved_.items.begin();
            victim = std::move(*it);
            saved_.items.erase(it);
            common::log::warn("telegram: file d'envoi pleine — plus ancien envoi écarté",
                              {{"agent", agent},
                               {"dropped_id", victim->id},
                               {"queued", saved_.items.size()},
                               {"max", QUEUE_CAP}});
        }
        // Both dates are the present, so the item is due at once and its 24 hours start here.
        saved_.items.push_back(Item{id, std::string(agent), std::move(op), 0, now, now});
        persist();
        ++changes_;
    }
    wake_.notify_all();
    // Called after the block has released `state_`, since the hook may come back into the outbox.
    if (victim) dropped({*victim});
    common::log::debug("telegram: envoi mis en file", {{"agent", agent}, {"id", id}});
    return id;
}

void Outbox::wait_locked(std::unique_lock<std::mutex>& lock, std::uint64_t seen, std::chrono::milliseconds timeout,
                         const std::atomic<bool>* stop) {
    // The condition is tested before sleeping and after each wake-up, so a change made since
    // `seen` was read returns at once and a spurious wake-up goes back to sleep.
    wake_.wait_for(lock, timeout, [&] { return changes_ != seen || (stop && stop->load()); });
}

void Outbox::wait(std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_);
    wait_locked(lock, changes_, timeout, nullptr);
}

void Outbox::notify() {
    {
        std::lock_guard lock(state_);
        // The count must change under the lock: otherwise the worker could test the condition,
        // miss the change and then sleep through the notification.
        ++changes_;
    }
    wake_.notify_all();
}

std::size_t Outbox::queued() const {
    std::lock_guard lock(state_);
    // Includes an item whose send is under way, as it leaves the queue only once the result is
    // known.
    return saved_.items.size();
}

Saved Outbox::snapshot() const {
    std::lock_guard lock(state_);
    return saved_;
}

void Outbox::run_forever(const std::atomic<bool>& stop, const Sender& sender) {
    common::log::info("telegram: fil d'envoi démarré");
    while (!stop.load()) {
        try {
            cycle(sender, &stop);
        } catch (...) {
            common::log::error("telegram: panique dans l'envoi — on continue");
            // Unwinding has already released the lock taken in `cycle`. The pause keeps an error
            // that repeats from turning into a busy loop.
            std::unique_lock lock(state_);
            wait_locked(lock, changes_, IDLE_WAIT, &stop);
        }
    }
    common::log::info("telegram: fil d'envoi arrêté");
}

void Outbox::run_once(const Sender& sender) { cycle(sender, nullptr); }

// Does one step: waits if nothing is due, otherwise sends one item and records the outcome. The
// time is read once at the start and serves both for choosing and for dating a retry.
void Outbox::cycle(const Sender& sender, const std::atomic<bool>* stop) {
    const std::int64_t now = clock_.now_ms();
    std::unique_lock lock(state_);
    const std::uint64_t seen = changes_;
    if (saved_.items.empty()) {
        wait_locked(lock, seen, IDLE_WAIT, stop);
        return;
    }
    // Within one chat of one agent only the first item may go: a later one never overtakes it.
    std::set<std::pair<std::string_view, std::int64_t>> seen_keys;
    const Item* chosen = nullptr;
    std::optional<std::int64_t> soonest;
    for (const Item& item : saved_.items) {
        // With A/chat 1 waiting 5 s, another A/chat 1 due and B/chat 1 due, the second is skipped
        // because its key is already taken, and the third is chosen. The keys view strings inside
        // the queue, so they are used only while the lock is held.
        if (!seen_keys.emplace(item.agent, chat_of(item.op)).second) continue;
        if (item.not_before_ms <= now) {
            chosen = &item;
            break;
        }
        const std::int64_t wait = item.not_before_ms - now;
        soonest = soonest ? std::min(*soonest, wait) : wait;
    }
    if (!chosen) {
        // Sleeps until the nearest retry, but no longer than a second: a 5,000 ms wait is cut to
        // 1,000 and the next cycle looks again, which also notices a clock that has moved.
        wait_locked(lock, seen, std::chrono::milliseconds(std::clamp<std::int64_t>(soonest.value_or(1000), 1, 1000)),
                    stop);
        return;
    }
    // A push may evict items or move the whole vector once the lock is open, so the send works on
    // a copy and `chosen` is not used again.
    const Item copy = *chosen;
    lock.unlock();

    SendResult result;
    try {
        result = sender(copy);
    } catch (...) {
        common::log::error("telegram: panique dans l'envoi — traitée comme un échec",
                           {{"agent", copy.agent}, {"id", copy.id}});
        // A local error is never retried by `after_failure`, so an item whose sender throws is
        // given up.
        result = std::unexpected(TgError::local("panique"));
    }

    lock.lock();
    auto it = std::find_if(saved_.items.begin(), saved_.items.end(), [&](const Item& i) { return i.id == copy.id; });
    // Nothing to save or report here: the push that evicted the item has already written the file
    // and called the hook.
    if (it == saved_.items.end()) return; // evicted by a push while it was being sent
    std::optional<Item> given_up;
    if (result) {
        saved_.items.erase(it);
    } else {
        const TgError& error = result.error();
        const FailureStep step = after_failure(copy, error, now);
        if (const auto* retry = std::get_if<Retry>(&step)) {
            it->attempts += 1;
            // After a 429 at time 1,000 with a 30 s wait, this item and the agent's other ones are
            // held until 31,000. Those already due later keep their own date, and other agents are
            // not delayed.
            it->not_before_ms = retry->not_before_ms;
            // A flood refusal is for the whole bot: none of its items goes before the wait is over.
            if (error.kind == TgError::Kind::Api && error.code == 429)
                for (Item& other : saved_.items)
                    if (other.agent == copy.agent && other.not_before_ms < retry->not_before_ms)
                        other.not_before_ms = retry->not_before_ms;
            common::log::warn("telegram: envoi en échec — nouvel essai plus tard",
                              {{"agent", copy.agent},
                               {"id", copy.id},
                               {"attempts", it->attempts},
                               {"wait_ms", retry->not_before_ms - now},
                               {"code", err_code(error)}});
        } else if (std::holds_alternative<Plain>(step)) {
            // `not_before_ms` stays as it was, so the plain version is due in the next cycle and
            // keeps its place in the queue.
            it->attempts += 1;
            if (auto* send = std::get_if<Send>(&it->op)) {
                send->text = format::html_to_plain(send->text);
                send->html = false;
            }
            common::log::warn("telegram: HTML refusé — renvoi en texte brut",
                              {{"agent", copy.agent}, {"id", copy.id}, {"code", err_code(error)}});
        } else {
            common::log::warn("telegram: envoi abandonné", {{"agent", copy.agent},
                                                            {"id", copy.id},
                                                            {"why", std::get<GiveUp>(step).why},
                                                            {"code", err_code(error)}});
            given_up = std::move(*it);
            saved_.items.erase(it);
        }
    }
    // Covers all outcomes, success included. If the process dies between a successful send and
    // this write, the item is read back at the next start and sent again.
    persist();
    lock.unlock();
    if (given_up) dropped({*given_up});
}

std::expected<std::unique_ptr<Worker>, std::string> Worker::start(std::shared_ptr<Outbox> outbox, Sender sender) {
    std::unique_ptr<Worker> worker(new Worker());
    worker->outbox_ = std::move(outbox);
    // The thread keeps a raw pointer. The object stays at one address behind its `unique_ptr`, and
    // the destructor joins the thread before the members go. `outbox` must not be null, as the
    // thread uses it unchecked.
    Worker* self = worker.get();
    auto thread = common::spawn_owned("tg-outbox", [self, sender = std::move(sender)](std::stop_token) {
        self->outbox_->run_forever(self->stop_, sender);
    });
    if (!thread) return std::unexpected(thread.error());
    worker->thread_ = std::move(*thread);
    return worker;
}

Worker::~Worker() {
    // The flag is set before the wake-up, so the woken thread sees it and leaves. A send in
    // progress is not interrupted: the join waits for it to return.
    stop_.store(true);
    if (outbox_) outbox_->notify();
    if (thread_.joinable()) thread_.join();
}

} // namespace dudove::telegram::outbox
