// The Chief's plain mail on its outbox and into its inbox, as far as the action board needs it.
#include <algorithm>
#include <array>
#include <mutex>

#include <fmt/format.h>

#include "chief/board.hpp"
#include "chief/mail.hpp"
#include "common/log.hpp"
#include "common/redact.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "events/msg.hpp"

namespace dudove::chief::mail {

namespace json = common::json;
namespace t = common::text;
using json::Json;
using json::Ordered;

namespace {

// One limit with two effects: deliver drops the oldest mail to make room, whereas post refuses the
// new entry.
constexpr std::size_t MAIL_MAX = 100;
constexpr std::size_t TEXT_MAX = 8000;

// Takes the place of a missing or unusable header by "?", so a mail is never turned away for its
// headers.
std::string header(const Json& body, std::string_view key) {
    const std::string raw = body.is_object() ? json::text_at(body, key) : "";
    std::string kept;
    std::size_t n = 0;
    // next_scalar moves `pos` forward, and only kept characters count towards the 80: ten control
    // characters followed by 80 letters still give all 80 letters.
    for (std::size_t pos = 0; pos < raw.size() && n < 80;) {
        const char32_t c = t::next_scalar(raw, pos);
        if (c < 32 || (c >= 127 && c <= 159) || events::session_invisible(c)) continue;
        t::append_utf8(kept, c);
        ++n;
    }
    // Trimming serves the test alone; surrounding spaces stay in the value returned.
    return t::trim(kept).empty() ? "?" : kept;
}

std::filesystem::path inbox_path(const home::Home& home) { return home.root / "chief-inbox.json"; }
// The path comes from the Chief's action board, so mails and actions share one file and one count.
std::filesystem::path outbox_path(const home::Home& home) { return actions::Board::chief().path(home); }

} // namespace

// Accepts any body, even one that is no object, whose fields then count as empty. Only reading or
// writing the inbox can fail.
std::expected<void, common::Error> deliver(const home::Home& home, const Json& body) {
    const std::string text = body.is_object() ? json::text_at(body, "text") : "";
    Ordered mail;
    mail["machine"] = header(body, "machine");
    mail["from"] = header(body, "from");
    // The cut counts characters of the incoming text, before masking, so the stored text may have
    // another length.
    mail["text"] = common::redact::redact(t::take_scalars(text, TEXT_MAX));
    std::lock_guard guard(LOCK);
    auto list = read_array(inbox_path(home));
    if (!list) return std::unexpected(list.error());
    Ordered out = Ordered::array();
    // Leaves room for exactly one more: with 100 stored, one is skipped and 99 copied; with 103,
    // four are skipped, which brings an overlong list back to 100.
    const std::size_t skip = list->size() >= MAIL_MAX ? list->size() - MAIL_MAX + 1 : 0;
    // The list is read as Json but written as Ordered, so each record passes through its text
    // form, with whatever fields it holds.
    for (std::size_t i = skip; i < list->size(); ++i) out.push_back(Ordered::parse((*list)[i].dump()));
    out.push_back(std::move(mail));
    return write_list(inbox_path(home), out);
}

// Validation is finished before the lock is taken, so a refused body never touches the outbox.
std::expected<std::string, common::Error> post(const home::Home& home, const Json& body, bool from_mail) {
    const std::string kind = body.is_object() ? json::text_at(body, "kind") : "";
    if (kind != "send" && kind != "read" && kind != "look")
        return std::unexpected(common::Error::invalid("kind : send, read ou look"));
    const Json* to = body.is_object() && body.contains("to") ? &body["to"] : nullptr;
    if (!to || !to->is_string() || to->get_ref<const std::string&>().empty())
        return std::unexpected(common::Error::invalid("to requis"));
    static constexpr std::array<std::string_view, 4> LOOKS = {"disque", "processus", "memoire", "services"};
    if (kind == "look" && std::ranges::find(LOOKS, to->get_ref<const std::string&>()) == LOOKS.end())
        return std::unexpected(common::Error::invalid("regard : disque, processus, memoire, services"));
    Out entry;
    entry.id = common::uuid::hex(16);
    entry.kind = kind;
    // find is only reached with an object, since any other body has already failed on its empty
    // kind. A machine that is no text leaves the entry's default.
    if (const auto machine = body.find("machine"); machine != body.end() && machine->is_string())
        entry.machine = machine->get<std::string>();
    entry.to = to->get<std::string>();
    entry.text = std::string(t::take_scalars(json::text_at(body, "text"), TEXT_MAX));
    entry.at_ms = std::max<std::int64_t>(home::now_ms(), 0);
    entry.from_mail = from_mail;
    std::lock_guard guard(LOCK);
    auto list = read_outs(outbox_path(home));
    if (!list) return std::unexpected(list.error());
    // The count covers every entry of the outbox, actions included: at 99 the new one becomes the
    // hundredth, at 100 it is not added and the caller gets too_many.
    const bool full = list->size() >= MAIL_MAX;
    if (!full) list->push_back(entry);
    if (auto written = write_records(outbox_path(home), *list, actions::entry_json); !written)
        return std::unexpected(written.error());
    if (full) return std::unexpected(common::Error::too_many("sortie pleine"));
    common::log::info("chief: courrier en sortie", {{"id", entry.id}, {"kind", kind}, {"from_mail", from_mail}});
    return entry.id;
}

// Reads and rewrites under the lock, so an entry posted at the same moment is not lost.
std::expected<void, common::Error> out_done(const home::Home& home, std::string_view id) {
    std::lock_guard guard(LOCK);
    auto list = read_outs(outbox_path(home));
    if (!list) return std::unexpected(list.error());
    std::erase_if(*list, [&](const Out& e) { return e.id == id; });
    return write_records(outbox_path(home), *list, actions::entry_json);
}

} // namespace dudove::chief::mail
