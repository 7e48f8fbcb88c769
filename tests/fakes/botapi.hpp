#pragma once
// A loopback stand-in for the Telegram Bot API, in-process for tests (and served by the
// fake-botapi program). HTTP/1.1 with keep-alive on 127.0.0.1; every request is recorded with its
// JSON or multipart body (uploaded bytes too) and the TCP connection it came on: the newest
// KEPT_REQUESTS of them, and how many came per method (a fuzz run sends millions). Tokens map to
// scripted bots; an unknown token is answered 401. Tests fill the bots' update queues, script
// faults per method, and check HTML through a hook.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/fd.hpp"
#include "common/json.hpp"

namespace fakes {

using common::json::Json;

struct BotRequest {
    std::size_t connection = 0; // the TCP connection it came on, from 1
    std::string http_method;    // "POST", "GET"
    std::string token;          // as written in the path, unknown ones too
    std::string method;         // the Bot API method, or "file" for a download
    std::string file_path;      // for a download
    std::string content_type;
    std::string body;           // raw bytes
    Json json;                  // the JSON body, null when there is none
    std::vector<std::pair<std::string, std::string>> fields; // multipart text fields, in order
    struct Upload {
        std::string field;
        std::string filename;
        std::string content_type;
        std::string data;
    };
    std::optional<Upload> upload; // the multipart file part

    // A multipart text field; empty when absent.
    std::string field(std::string_view name) const;
    bool has_field(std::string_view name) const;
};

// One scripted answer in place of the normal one.
struct Fault {
    int status = 0; // 0: the normal answer, after `delay`
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::milliseconds delay{0};
    bool close = false; // the connection is closed without an answer (after `delay`)

    // A Bot API error answer: {"ok":false,"error_code":…,"description":…} with `parameters`.
    static Fault api(int status, std::string description, Json parameters = nullptr);
    static Fault too_many(std::uint64_t retry_after);
    static Fault server_error(int status = 502); // a non-JSON body, as a proxy in front sends
    static Fault not_ok(std::string description); // status 200 with "ok": false
    static Fault redirect(std::string location, int status = 302);
    static Fault migrate(std::int64_t to_chat_id);
    static Fault delayed(std::chrono::milliseconds delay);
    static Fault closed();
};

struct BotInfo {
    std::int64_t id = 0;
    std::string username;
    bool can_read_all_group_messages = false;
    bool can_join_groups = true;
};

// A file behind getFile and the download route.
struct StoredFile {
    std::string bytes{};
    std::chrono::milliseconds chunk_delay{0}; // slow: a pause before each 64 KiB
    std::optional<std::size_t> cut_after{};   // cut: the connection closes after these bytes
};

// A text's refusal as Telegram words it ("Bad Request: can't parse entities: …"), or nothing.
using HtmlCheck = std::function<std::optional<std::string>(std::string_view text, bool html)>;

class FakeBotApi {
public:
    static constexpr std::size_t KEPT_REQUESTS = 4096;

    static std::expected<std::unique_ptr<FakeBotApi>, std::string> start();
    // Stops accepting, cuts open connections and held polls, joins every thread.
    ~FakeBotApi();
    FakeBotApi(const FakeBotApi&) = delete;
    FakeBotApi& operator=(const FakeBotApi&) = delete;

    std::uint16_t port() const { return port_; }
    std::string base_url() const; // "http://127.0.0.1:<port>"

    void add_bot(const std::string& token, BotInfo info);
    // Answers the next requests of `method` ("file" for downloads) on that token with `fault`,
    // in the order given.
    void fail_next(const std::string& token, const std::string& method, Fault fault);
    void set_html_check(HtmlCheck check);
    void add_file(const std::string& token, const std::string& file_id, const std::string& file_path, StoredFile file);

    // Updates: each gets the next update_id, returned.
    std::int64_t push_update(const std::string& token, Json update);
    std::int64_t push_text(const std::string& token, std::int64_t chat, std::int64_t user, std::string_view text);
    std::int64_t push_edited(const std::string& token, std::int64_t chat, std::int64_t user, std::int64_t message_id,
                             std::string_view text);
    std::int64_t push_photo(const std::string& token, std::int64_t chat, std::int64_t user, std::string_view file_id,
                            std::string_view caption = {});
    std::int64_t push_document(const std::string& token, std::int64_t chat, std::int64_t user,
                               std::string_view file_id, std::string_view file_name);
    std::int64_t push_voice(const std::string& token, std::int64_t chat, std::int64_t user, std::string_view file_id,
                            int duration_s);
    std::int64_t push_callback(const std::string& token, std::int64_t chat, std::int64_t user,
                               std::int64_t message_id, std::string_view data);
    // Updates not yet confirmed through an offset.
    std::size_t pending_updates(const std::string& token) const;

    // The newest requests, oldest first.
    std::vector<BotRequest> requests() const;
    std::vector<BotRequest> requests(std::string_view method) const;
    // Until `count` requests of `method` came since the start, kept or not.
    bool wait_requests(std::string_view method, std::size_t count, std::chrono::milliseconds limit) const;
    // TCP connections accepted so far.
    std::size_t connections() const;
    // The current text of a message the bot sent, if any.
    std::optional<std::string> message_text(const std::string& token, std::int64_t chat, std::int64_t message_id) const;
    // The inline keyboard a message of the bot shows now (an empty array without buttons), if any.
    std::optional<Json> message_buttons(const std::string& token, std::int64_t chat, std::int64_t message_id) const;

private:
    struct Bot {
        BotInfo info;
        std::deque<Json> updates; // each with its "update_id"
        std::int64_t next_update = 1;
        std::uint64_t polls = 0; // a newer poll ends the held one with a conflict
        std::int64_t next_message = 1;
        std::map<std::pair<std::int64_t, std::int64_t>, std::string> texts;
        std::map<std::pair<std::int64_t, std::int64_t>, Json> buttons;
        std::map<std::string, std::pair<std::string, StoredFile>> files; // file id → path, file
        std::map<std::string, std::deque<Fault>> faults;
    };
    struct Answer {
        int status = 200;
        std::string content_type = "application/json";
        std::string body{};
        std::vector<std::pair<std::string, std::string>> headers{};
        bool close = false;                   // close without an answer
        std::optional<StoredFile> download{}; // stream this file (under its own pacing)
    };

    FakeBotApi() = default;
    void accept_loop(std::stop_token stop);
    void serve(common::UniqueFd fd, std::size_t connection);
    Answer answer(BotRequest& request);
    Answer method_answer(Bot& bot, const BotRequest& request, std::unique_lock<std::mutex>& lock);
    Answer updates_answer(Bot& bot, const Json& params, std::unique_lock<std::mutex>& lock);
    bool pause(std::chrono::milliseconds delay); // false when stopping
    std::int64_t push(const std::string& token, Json update);
    Json message_of(Bot& bot, std::int64_t chat, std::int64_t user, std::int64_t id);

    common::UniqueFd listen_;
    std::uint16_t port_ = 0;

    mutable std::mutex mu_;
    mutable std::condition_variable changed_;
    bool stopping_ = false;
    std::map<std::string, Bot> bots_;
    HtmlCheck html_check_;
    std::deque<BotRequest> requests_;
    std::map<std::string, std::size_t, std::less<>> counts_; // requests per method
    std::size_t connections_count_ = 0;
    std::set<int> open_;

    // Guarded by mu_: a connection's thread, by its number, is joined once it has ended.
    std::map<std::size_t, std::jthread> connections_;
    std::vector<std::size_t> ended_;
    std::jthread acceptor_;               // last: joined first
};

} // namespace fakes
