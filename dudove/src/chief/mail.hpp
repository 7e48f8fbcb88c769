#pragma once
// The Chief's list files (one JSON array per kind of record in the daemon home).
#include <array>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "base/home.hpp"
#include "common/error.hpp"
#include "common/json.hpp"

namespace dudove::chief::mail {

// The judge of a host before it joins the executor's list: base::host::host_ok, or a stand-in where
// names cannot be resolved.
using HostCheck = std::function<bool(std::string_view)>;

// Held from the read to the write of every change to every list file, the Chief's action board
// and the leads' boards included, so that no two changes interleave.
extern std::mutex LOCK;

// The array stored at `path`; a missing file is the empty list. Otherwise "{path} illisible :
// {why}", the path quoted (unreadable). Never changes the file.
std::expected<common::json::Json, common::Error> read_array(const std::filesystem::path& path);
// The same wording for a record of the array that does not read.
std::string unreadable(const std::filesystem::path& path, std::string_view why);
// The whole list, pretty, through the private atomic writer; its error text unchanged.
std::expected<void, common::Error> write_list(const std::filesystem::path& path, const common::json::Ordered& list);

// The value of a record's field `field` as a list of texts, or the reader's error naming the field.
std::expected<std::vector<std::string>, common::Error> string_list(const common::json::Json& list,
                                                                   std::string_view field);

// Every record of the array at `path`, each read by `from`; one bad record makes the whole file
// unreadable ("{path} illisible : entrée {n} : {why}"). `from` may refuse with a text or an Error.
template <class From>
auto read_records(const std::filesystem::path& path, From from)
    -> std::expected<std::vector<typename std::invoke_result_t<From, const common::json::Json&>::value_type>,
                     common::Error> {
    auto list = read_array(path);
    if (!list) return std::unexpected(list.error());
    std::vector<typename std::invoke_result_t<From, const common::json::Json&>::value_type> out;
    out.reserve(list->size());
    for (std::size_t i = 0; i < list->size(); ++i) {
        auto record = from((*list)[i]);
        if (!record)
            return std::unexpected(
                common::Error::unreadable(unreadable(path, fmt::format("entrée {} : {}", i + 1, record.error()))));
        out.push_back(std::move(*record));
    }
    return out;
}

// The records written as the whole list, each by `to`.
template <class T, class To>
std::expected<void, common::Error> write_records(const std::filesystem::path& path, const std::vector<T>& records,
                                                 To to) {
    common::json::Ordered list = common::json::Ordered::array();
    for (const T& r : records) list.push_back(to(r));
    return write_list(path, list);
}

inline constexpr std::string_view OUTBOX_FILE = "chief-outbox.json";
inline constexpr std::string_view INBOX_FILE = "chief-inbox.json";

// Limits of the Chief's mail: entries in the outbox (mails and actions together), mails kept in
// the inbox, characters of a text and of a header field.
inline constexpr std::size_t OUTBOX_MAX = 100;
inline constexpr std::size_t INBOX_MAX = 100;
inline constexpr std::size_t TEXT_MAX = 8000;
inline constexpr std::size_t HEAD_MAX = 80;

// One mail waiting for the Chief; every field required.
struct Mail {
    std::string machine;
    std::string from;
    std::string text;
    bool operator==(const Mail&) const = default;
};

std::expected<Mail, common::Error> mail_from(const common::json::Json& value);
common::json::Ordered mail_json(const Mail& mail);
std::expected<std::vector<Mail>, common::Error> read_mails(const std::filesystem::path& path);

// A mail or request of the Chief into its outbox: "kind" send, read or look. The new entry's id,
// or invalid ("kind : send, read ou look", "to requis", "regard : …"), too_many ("sortie
// pleine"), unreadable or io.
std::expected<std::string, common::Error> post(const home::Home& home, const common::json::Json& body, bool from_mail);
// Removes every outbox entry with this id, whatever its kind; an absent id is no error.
std::expected<void, common::Error> out_done(const home::Home& home, std::string_view id);

// The look kinds a mail of kind "look" may name, in the order refusals list them.
inline constexpr std::array<std::string_view, 4> LOOK_KINDS{"disque", "processus", "memoire", "services"};
// "regard : disque, processus, memoire, services".
std::string look_refusal();

// A header field (`machine` or `from`) from any JSON value: no control or invisible
// characters, at most 80 characters, untrimmed; "?" when nothing but white space is left.
std::string head_field(const common::json::Json* value);
// Every e-mail address becomes "«email masqué»" (a different marker from the teams' own).
std::string mask_emails(std::string_view text);

// Appends a mail to the Chief's inbox from any body: header fields cleaned, text cut to 8000
// characters, secrets then addresses masked; the oldest mail goes once 100 are kept.
std::expected<void, common::Error> deliver(const home::Home& home, const common::json::Json& body);
// The waiting mails, oldest first, now removed. The Chief's session is marked first: a mail is
// never handed over unmarked, nor removed without being handed over.
std::expected<std::vector<Mail>, common::Error> read_inbox(const home::Home& home);
// How many mails wait, read without the lock.
std::expected<std::size_t, common::Error> inbox_len(const home::Home& home);

} // namespace dudove::chief::mail
