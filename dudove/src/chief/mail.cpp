/*
 * Keeps the Chief's mail in two lists on file under the home directory, an outbox of requests and
 * an inbox of received mails. post validates a request and appends it to the outbox, from which
 * out_done removes it by id; deliver cleans a mail and appends it to the inbox, which read_inbox
 * hands out and empties. Each of these changes a list by reading it whole and writing it back
 * while holding LOCK. read_inbox also records a taint through trust before it gives out waiting
 * mails.
 */
#include "chief/mail.hpp"

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/home.hpp"
#include "chief/board.hpp"
#include "chief/trust.hpp"
#include "common/error.hpp"
#include "common/file.hpp"
#include "common/log.hpp"
#include "common/redact.hpp"
#include "common/text.hpp"
#include "common/unicode.hpp"
#include "common/uuid.hpp"
#include "events/msg.hpp"

namespace dudove::chief::mail {

// One mutex for both files, held from the read to the write back; without it two threads could
// start from the same list and one change would be lost. It is not recursive, so code holding it
// must not call post, out_done, deliver or read_inbox.
std::mutex LOCK;

std::string unreadable(const std::filesystem::path& path, std::string_view why) {
    return fmt::format("{} illisible : {}", home::quoted(path), why);
}

std::expected<common::json::Json, common::Error> read_array(const std::filesystem::path& path) {
    auto bytes = common::file::read(path);
    if (!bytes) {
        // A file that does not exist yet counts as an empty list. Other read errors, bad JSON and
        // a non-array are reported, so a caller does not mistake a damaged file for an empty one.
        if (bytes.error() == ENOENT) return common::json::Json::array();
        return std::unexpected(common::Error::unreadable(unreadable(path, common::errno_text(bytes.error()))));
    }
    auto parsed = common::json::parse(*bytes);
    if (!parsed) return std::unexpected(common::Error::unreadable(unreadable(path, parsed.error())));
    if (!parsed->is_array()) return std::unexpected(common::Error::unreadable(unreadable(path, "tableau JSON attendu")));
    return std::move(*parsed);
}

// All or nothing: the first item that is not a string refuses the whole list. An empty list is
// accepted.
std::expected<std::vector<std::string>, common::Error> string_list(const common::json::Json& list,
                                                                   std::string_view field) {
    if (!list.is_array())
        return std::unexpected(common::Error::invalid(fmt::format("invalid type for field `{}`: expected a list", field)));
    std::vector<std::string> out;
    out.reserve(list.size());
    for (const auto& item : list) {
        if (!item.is_string())
            return std::unexpected(
                common::Error::invalid(fmt::format("invalid type for field `{}`: expected a list of strings", field)));
        out.push_back(item.get<std::string>());
    }
    return out;
}

std::expected<void, common::Error> write_list(const std::filesystem::path& path, const common::json::Ordered& list) {
    if (auto written = home::write_private(path, common::json::pretty(list)); !written)
        return std::unexpected(common::Error::io(std::move(written.error())));
    return {};
}

namespace {

using common::Error;
using common::json::Json;

// Null stands alike for a non-object body, a missing key and a value of another type. The pointer
// leads into body, which must outlive it unchanged.
const std::string* body_string(const Json& body, const char* key) {
    if (!body.is_object()) return nullptr;
    auto it = body.find(key);
    return it != body.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// Leaves the type open, so a JSON null comes back as a pointer to that value, not as nullptr.
const Json* body_value(const Json& body, const char* key) {
    if (!body.is_object()) return nullptr;
    auto it = body.find(key);
    return it == body.end() ? nullptr : &*it;
}

// n counts characters, not bytes, so the cut does not split a multi-byte one.
std::string cut_text(const std::string* text, std::size_t n) {
    return text ? std::string(common::text::take_scalars(*text, n)) : std::string();
}

// Covers 0 to 31, 127 and 128 to 159, so tabs and line breaks count as well.
bool head_control(char32_t c) { return c < 32 || (c >= 127 && c <= 159); }

bool address_char(char32_t c) {
    return c == U'%' || c == U'+' || c == U'-' || c == U'.' || c == U'_' || common::unicode::is_alnum(c);
}

bool label_letters_only(std::u32string_view label) {
    // all_of is true for an empty label; mask_emails rules that case out with its length test
    // first.
    return std::ranges::all_of(label, [](char32_t c) { return common::unicode::has_binary_property(c, UCHAR_ALPHABETIC); });
}

std::size_t utf8_bytes(std::u32string_view s) { return common::text::from_u32(s).size(); }

} // namespace

// Fields are taken in the order machine, from, text, and the first bad one gives the error. The
// names must stay those mail_json writes, or stored mails no longer read back.
std::expected<Mail, Error> mail_from(const Json& value) {
    if (!value.is_object()) return std::unexpected(Error::invalid("invalid type: expected an object"));
    Mail mail;
    auto machine = common::json::get_string(value, "machine");
    if (!machine) return std::unexpected(Error::invalid(machine.error()));
    auto from = common::json::get_string(value, "from");
    if (!from) return std::unexpected(Error::invalid(from.error()));
    auto text = common::json::get_string(value, "text");
    if (!text) return std::unexpected(Error::invalid(text.error()));
    return Mail{std::move(*machine), std::move(*from), std::move(*text)};
}

common::json::Ordered mail_json(const Mail& mail) {
    common::json::Ordered o;
    o["machine"] = mail.machine;
    o["from"] = mail.from;
    o["text"] = mail.text;
    return o;
}

std::expected<std::vector<Mail>, Error> read_mails(const std::filesystem::path& path) {
    return read_records(path, mail_from);
}

// Built from LOOK_KINDS, so the message follows the list that post checks against.
std::string look_refusal() {
    std::string kinds;
    for (auto k : LOOK_KINDS) {
        if (!kinds.empty()) kinds += ", ";
        kinds += k;
    }
    return "regard : " + kinds;
}

std::expected<std::string, Error> post(const home::Home& home, const Json& body, bool from_mail) {
    const std::string* kind = body_string(body, "kind");
    if (!kind || (*kind != "send" && *kind != "read" && *kind != "look"))
        return std::unexpected(Error::invalid("kind : send, read ou look"));
    const std::string* to = body_string(body, "to");
    if (!to || to->empty()) return std::unexpected(Error::invalid("to requis"));
    // For a look, to names what to look at and must be one of LOOK_KINDS; for send and read, any
    // non-empty string passes.
    if (*kind == "look" && std::ranges::find(LOOK_KINDS, std::string_view(*to)) == LOOK_KINDS.end())
        return std::unexpected(Error::invalid(look_refusal()));

    Out entry;
    entry.id = common::uuid::hex(16);
    entry.kind = *kind;
    if (const std::string* machine = body_string(body, "machine")) entry.machine = *machine;
    entry.to = *to;
    // A missing or non-string text becomes empty, and one that is too long is cut without an
    // error.
    entry.text = cut_text(body_string(body, "text"), TEXT_MAX);
    entry.at_ms = std::max<std::int64_t>(0, home::now_ms());
    entry.from_mail = from_mail;

    const auto path = home.root / OUTBOX_FILE;
    bool full = false;
    {
        std::lock_guard guard(LOCK);
        auto list = read_outs(path);
        if (!list) return std::unexpected(list.error());
        // A full outbox refuses the new entry, where a full inbox drops its oldest mail instead.
        full = list->size() >= OUTBOX_MAX;
        if (!full) list->push_back(entry);
        if (auto written = write_outs(path, *list); !written) return std::unexpected(written.error());
    }
    if (full) return std::unexpected(Error::too_many("sortie pleine"));
    common::log::info("chief: courrier en sortie", {{"id", entry.id}, {"kind", entry.kind}, {"from_mail", from_mail}});
    return entry.id;
}

std::expected<void, Error> out_done(const home::Home& home, std::string_view id) {
    const auto path = home.root / OUTBOX_FILE;
    std::lock_guard guard(LOCK);
    auto list = read_outs(path);
    if (!list) return std::unexpected(list.error());
    // An unknown id removes nothing and still succeeds, so the call can be repeated.
    std::erase_if(*list, [&](const Out& e) { return e.id == id; });
    return write_outs(path, *list);
}

std::string head_field(const Json* value) {
    const std::string text = value && value->is_string() ? value->get<std::string>() : std::string();
    std::string kept;
    std::size_t count = 0;
    bool blank = true;
    // HEAD_MAX limits the characters kept; dropped controls and invisible ones do not count
    // towards it. "a\nb" gives "ab".
    for (std::size_t pos = 0; pos < text.size() && count < HEAD_MAX;) {
        const char32_t c = common::text::next_scalar(text, pos);
        if (head_control(c) || events::session_invisible(c)) continue;
        common::text::append_utf8(kept, c);
        ++count;
        if (!common::text::is_white_space(c)) blank = false;
    }
    // Null, a non-string, an empty result and white space alone all give "?", so a header is not
    // left blank.
    return blank ? "?" : kept;
}

std::string mask_emails(std::string_view text) {
    static constexpr std::u32string_view MASK = U"«email masqué»";
    const std::u32string in = common::text::to_u32(text);
    std::u32string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size();) {
        if (in[i] != U'@') {
            out.push_back(in[i++]);
            continue;
        }
        std::size_t local = 0;
        while (local < out.size() && address_char(out[out.size() - 1 - local])) ++local;
        std::size_t end = i + 1;
        while (end < in.size() && address_char(in[end])) ++end;
        // Full stops closing the domain belong to the sentence.
        while (end > i + 1 && in[end - 1] == U'.') --end;
        const std::u32string_view domain(in.data() + i + 1, end - i - 1);
        const auto last_dot = domain.rfind(U'.');
        const bool address = local > 0 && !domain.empty() && last_dot != std::u32string_view::npos &&
                             domain.front() != U'.' && utf8_bytes(domain.substr(last_dot + 1)) >= 2 &&
                             label_letters_only(domain.substr(last_dot + 1));
        if (!address) {
            out.push_back(in[i++]);
            continue;
        }
        out.resize(out.size() - local);
        out += MASK;
        i = end;
    }
    return common::text::from_u32(out);
}

std::expected<void, Error> deliver(const home::Home& home, const Json& body) {
    Mail mail{head_field(body_value(body, "machine")), head_field(body_value(body, "from")),
              mask_emails(common::redact::redact_keeping_uuids(cut_text(body_string(body, "text"), TEXT_MAX)))};
    const auto path = home.root / INBOX_FILE;
    std::lock_guard guard(LOCK);
    auto list = read_mails(path);
    if (!list) return std::unexpected(list.error());
    // At INBOX_MAX mails the list grows by one and then loses its first, oldest entry, so the new
    // mail is kept.
    const bool full = list->size() >= INBOX_MAX;
    list->push_back(std::move(mail));
    if (full) list->erase(list->begin());
    return write_records(path, *list, mail_json);
}

std::expected<std::vector<Mail>, Error> read_inbox(const home::Home& home) {
    const auto path = home.root / INBOX_FILE;
    auto waiting = read_mails(path);
    if (!waiting) return std::unexpected(waiting.error());
    if (waiting->empty()) return std::vector<Mail>{};
    // The mark comes before the inbox is emptied: if it fails, the mails are still on file. An
    // empty inbox has returned above without a mark.
    if (auto marked = trust::taint(home, "boîte du chef lue"); !marked) return std::unexpected(marked.error());
    // Read again under the lock: a mail delivered since the first reading goes out too.
    std::lock_guard guard(LOCK);
    auto mails = read_mails(path);
    if (!mails) return std::unexpected(mails.error());
    // If emptying the file fails, the error is returned in place of the mails, so they are not
    // handed out while still waiting on file.
    if (auto written = write_records(path, std::vector<Mail>{}, mail_json); !written)
        return std::unexpected(written.error());
    return mails;
}

// Counts without LOCK, without a taint mark and without emptying the inbox, so the number may be
// out of date once returned.
std::expected<std::size_t, Error> inbox_len(const home::Home& home) {
    auto mails = read_mails(home.root / INBOX_FILE);
    if (!mails) return std::unexpected(mails.error());
    return mails->size();
}

} // namespace dudove::chief::mail
