#include "botapi.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/process.hpp"
#include "common/thread.hpp"
#include "loopback.hpp"

namespace fakes {

namespace {

// Checked before each further read while the end of the head is still being looked for. The buffer
// can therefore pass 65536 bytes by at most one read of 16384.
constexpr std::size_t MAX_HEAD = 64 << 10;
constexpr std::size_t MAX_BODY = 64 << 20;
// Size of one step of a file download; a file's chunk_delay applies before each step.
constexpr std::size_t CHUNK = 64 << 10;

// Changes ASCII letters only and does not depend on the locale, which is what header names and
// their fixed values need.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// A socket may take only part of the bytes, so the rest is offered again until nothing is left. An
// interrupted write is repeated; any other error returns false and the connection is given up.
// Empty input succeeds at once.
bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = common::process::write_no_sigpipe(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string_view reason(int status) {
    switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 429: return "Too Many Requests";
    case 502: return "Bad Gateway";
    // Codes not listed still get a word, so the status line keeps its three parts.
    default: return "Status";
    }
}

Json ok(Json result) { return {{"ok", true}, {"result", std::move(result)}}; }

// Keys in Telegram's own order.
common::json::Ordered refusal(int code, std::string_view description, Json parameters = nullptr) {
    common::json::Ordered out = {{"ok", false}, {"error_code", code}, {"description", description}};
    // Passing through text turns the plain Json into the ordered type. With null parameters the
    // key is left out altogether rather than written as null.
    if (!parameters.is_null()) out["parameters"] = common::json::Ordered::parse(common::json::compact(parameters));
    return out;
}

// The value after `key=` in a header value such as a content type.
std::string header_param(std::string_view value, std::string_view key) {
    // Finds the first `key=`, with case counting, and returns the text up to the closing quote or
    // the next semicolon. From `multipart/form-data; boundary=abc` the key boundary gives abc. An
    // absent key and an empty value both give an empty string, so a caller who must tell them
    // apart has to look for the key itself.
    const std::string needle = fmt::format("{}=", key);
    std::size_t at = value.find(needle);
    if (at == std::string_view::npos) return {};
    std::string_view rest = value.substr(at + needle.size());
    if (!rest.empty() && rest.front() == '"') {
        rest.remove_prefix(1);
        return std::string(rest.substr(0, rest.find('"')));
    }
    return std::string(rest.substr(0, rest.find(';')));
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    // The <= lets a final line end produce one last empty line: "a\r\n" gives "a" and "", and
    // empty text gives one empty line. The views point into the given text, which must outlive
    // them.
    for (std::size_t start = 0; start <= text.size();) {
        std::size_t eol = text.find("\r\n", start);
        if (eol == std::string_view::npos) eol = text.size();
        lines.push_back(text.substr(start, eol - start));
        start = eol + 2;
    }
    return lines;
}

void parse_multipart(BotRequest& request) {
    // Anything malformed ends the parsing early and leaves the parts read so far in the request.
    // No error is reported, so the method that misses a field is the one that refuses.
    const std::string boundary = header_param(request.content_type, "boundary");
    if (boundary.empty()) return;
    const std::string& body = request.body;
    const std::string first = "--" + boundary;
    // The line end before a boundary belongs to the delimiter and not to the content. With the
    // boundary X, "abc\r\n--X" yields the value abc, and binary content that ends in its own line
    // end keeps it.
    const std::string delim = "\r\n--" + boundary;
    if (!body.starts_with(first)) return;
    std::size_t pos = first.size();
    // pos stands just behind a boundary here. Two dashes mean that the last part is done; a line
    // end means that another part follows.
    while (pos + 2 <= body.size() && body.compare(pos, 2, "--") != 0) {
        if (body.compare(pos, 2, "\r\n") != 0) return;
        pos += 2;
        const std::size_t head_end = body.find("\r\n\r\n", pos);
        if (head_end == std::string::npos) return;
        const std::string head = body.substr(pos, head_end - pos);
        const std::size_t content = head_end + 4;
        const std::size_t end = body.find(delim, content);
        if (end == std::string::npos) return;
        std::string name, filename, type;
        for (std::string_view line : split_lines(head)) {
            const std::string key = lower(line.substr(0, line.find(':')));
            if (key == "content-disposition") {
                // The space in front of name matters: a plain name= would also match inside
                // filename= if that came first in the header.
                name = header_param(line, " name");
                filename = header_param(line, "filename");
            }
            if (key == "content-type") type = std::string(line.substr(line.find(':') + 2));
        }
        std::string value = body.substr(content, end - content);
        // The mere presence of filename= makes the part an upload, even when the name is empty, so
        // the header text is searched instead of the extracted value. Only one upload is kept: a
        // later one replaces an earlier one.
        if (head.find("filename=") != std::string::npos)
            request.upload = BotRequest::Upload{name, filename, type, std::move(value)};
        else
            request.fields.emplace_back(name, std::move(value));
        pos = end + delim.size();
    }
}

std::int64_t int_param(const Json& params, std::string_view key, std::int64_t fallback = 0) {
    if (!params.is_object()) return fallback;
    auto it = params.find(key);
    if (it == params.end()) return fallback;
    if (it->is_number_integer()) return it->get<std::int64_t>();
    // Multipart fields always come as strings, so a number in text form is accepted here. Text
    // that does not begin with a number gives 0, not the fallback.
    if (it->is_string()) return std::strtoll(it->get<std::string>().c_str(), nullptr, 10);
    return fallback;
}

std::string text_param(const Json& params, std::string_view key) {
    // An absent key and a value that is not a string both give an empty string. sendMessage relies
    // on this to refuse a request whose text is a number.
    if (!params.is_object()) return {};
    auto it = params.find(key);
    return it != params.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The names follow from the id: user 42 becomes U42 with the username user42, so tests can predict
// them.
Json user_of(std::int64_t user) {
    return {{"id", user}, {"is_bot", false}, {"first_name", fmt::format("U{}", user)},
            {"username", fmt::format("user{}", user)}};
}

// The sign of the id decides the type: 42 is a private chat and -100 a supergroup.
Json chat_of(std::int64_t chat) { return {{"id", chat}, {"type", chat > 0 ? "private" : "supergroup"}}; }

} // namespace

// With several fields of the same name the first one counts. An empty result may also mean that
// the field is absent; has_field() tells the two apart.
std::string BotRequest::field(std::string_view name) const {
    for (const auto& [key, value] : fields)
        if (key == name) return value;
    return {};
}

bool BotRequest::has_field(std::string_view name) const {
    return std::any_of(fields.begin(), fields.end(), [&](const auto& f) { return f.first == name; });
}

// The same number serves as the HTTP status and as error_code in the body, as the regular refusals
// of this server do.
Fault Fault::api(int status, std::string description, Json parameters) {
    Fault f;
    f.status = status;
    f.body = common::json::compact(refusal(status, description, std::move(parameters)));
    return f;
}
// The wait is given twice. For 5 the description ends in "retry after 5" and parameters holds
// retry_after 5, so a client may read either.
Fault Fault::too_many(std::uint64_t retry_after) {
    return api(429, fmt::format("Too Many Requests: retry after {}", retry_after), {{"retry_after", retry_after}});
}
// The body is an HTML page, as a proxy in front of the API would send, so a client that parses
// each answer as JSON meets one that is not. The page's text stays the same whatever status is
// asked for.
Fault Fault::server_error(int status) {
    Fault f;
    f.status = status;
    f.content_type = "text/html";
    f.body = "<html><body><h1>502 Bad Gateway</h1></body></html>";
    return f;
}
// A refusal under HTTP 200 and without error_code: only the ok field in the body tells the client
// that the call failed.
Fault Fault::not_ok(std::string description) {
    Fault f;
    f.status = 200;
    f.body = common::json::compact(Json{{"ok", false}, {"description", std::move(description)}});
    return f;
}
Fault Fault::redirect(std::string location, int status) {
    Fault f;
    f.status = status;
    f.content_type = "text/plain";
    f.headers.emplace_back("Location", std::move(location));
    return f;
}
// The new chat id is in the parameters, where a client must pick it up to repeat its request for
// the supergroup.
Fault Fault::migrate(std::int64_t to_chat_id) {
    return api(400, "Bad Request: group chat was upgraded to a supergroup chat", {{"migrate_to_chat_id", to_chat_id}});
}
// Sets nothing but the delay. As long as the status is 0, answer() waits and then runs the method
// as usual, so the client gets a late but ordinary answer.
Fault Fault::delayed(std::chrono::milliseconds delay) {
    Fault f;
    f.delay = delay;
    return f;
}
// The connection is closed without a single byte of an answer. The request has been recorded by
// then, so tests still see it.
Fault Fault::closed() {
    Fault f;
    f.close = true;
    return f;
}

std::expected<std::unique_ptr<FakeBotApi>, std::string> FakeBotApi::start() {
    std::unique_ptr<FakeBotApi> server(new FakeBotApi());
    auto bound = test_support::bind_loopback();
    if (!bound) return std::unexpected(bound.error());
    server->port_ = bound->port;
    // The port and the listening socket are stored before the accept thread starts, because that
    // thread reads the socket at once. The thread's plain pointer stays valid since the object
    // lives on the heap and its destructor joins the thread.
    server->listen_ = std::move(bound->fd);
    FakeBotApi* self = server.get();
    auto acceptor = common::spawn_owned("botapi-accept", [self](std::stop_token stop) { self->accept_loop(stop); });
    if (!acceptor) return std::unexpected(acceptor.error());
    server->acceptor_ = std::move(*acceptor);
    return server;
}

FakeBotApi::~FakeBotApi() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
        // Shutting the sockets down ends reads that block in serve(). The flag set before it ends
        // the timed waits, which are woken by the notification below.
        for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    changed_.notify_all();
    if (acceptor_.joinable()) {
        // The acceptor has to be gone before the connections are collected, or it could still add
        // one that nobody joins. Shutting the listening socket down is what gets it out of a
        // blocking accept.
        acceptor_.request_stop();
        ::shutdown(listen_.get(), SHUT_RDWR);
        acceptor_.join();
    }
    std::map<std::size_t, std::jthread> connections;
    {
        std::lock_guard lock(mu_);
        // The threads are moved out and joined without the lock. Each one takes the lock at the
        // end of serve(), so joining while holding it would wait for ever.
        connections.swap(connections_);
    }
    for (auto& [_, t] : connections) t.join();
}

// Ends without a slash: clients append /bot and the token, or /file/bot and the token for
// downloads.
std::string FakeBotApi::base_url() const { return fmt::format("http://127.0.0.1:{}", port_); }

void FakeBotApi::add_bot(const std::string& token, BotInfo info) {
    std::lock_guard lock(mu_);
    // Only the bot's description is replaced. Updates, faults and files that were registered
    // earlier under the same token stay.
    bots_[token].info = std::move(info);
}

void FakeBotApi::fail_next(const std::string& token, const std::string& method, Fault fault) {
    std::lock_guard lock(mu_);
    // Faults queue up per method and each one serves a single request: three queued for
    // sendMessage hit its next three calls, and the fourth is answered normally. Downloads count
    // as the method file.
    bots_[token].faults[method].push_back(std::move(fault));
}

void FakeBotApi::set_html_check(HtmlCheck check) {
    std::lock_guard lock(mu_);
    // The check runs inside method_answer() with the lock held, so it must not call back into this
    // server. A result that holds a text refuses the message with that text.
    html_check_ = std::move(check);
}

void FakeBotApi::add_file(const std::string& token, const std::string& file_id, const std::string& file_path,
                          StoredFile file) {
    std::lock_guard lock(mu_);
    // file_path is what getFile reports and what a later download has to ask for. Adding the same
    // file_id again replaces the entry.
    bots_[token].files[file_id] = {file_path, std::move(file)};
}

std::int64_t FakeBotApi::push(const std::string& token, Json update) {
    std::int64_t id;
    {
        std::lock_guard lock(mu_);
        Bot& bot = bots_[token];
        // The number is taken and the update queued under one lock, so the queue stays sorted by
        // update_id. The confirmation in updates_answer() depends on that, as it only looks at the
        // front. An update_id supplied by the caller is overwritten.
        id = bot.next_update++;
        update["update_id"] = id;
        bot.updates.push_back(std::move(update));
    }
    changed_.notify_all();
    return id;
}

// Reads the bot's state, so callers must hold the lock. When the user is the bot itself, the
// sender is marked as a bot and named after it. The date is fixed, which keeps messages the same
// from run to run.
Json FakeBotApi::message_of(Bot& bot, std::int64_t chat, std::int64_t user, std::int64_t id) {
    Json from = user_of(user);
    if (user == bot.info.id) from = {{"id", user}, {"is_bot", true}, {"first_name", bot.info.username},
                                     {"username", bot.info.username}};
    return {{"message_id", id}, {"date", 1'700'000'000}, {"chat", chat_of(chat)}, {"from", std::move(from)}};
}

std::int64_t FakeBotApi::push_update(const std::string& token, Json update) { return push(token, std::move(update)); }

std::int64_t FakeBotApi::push_text(const std::string& token, std::int64_t chat, std::int64_t user,
                                   std::string_view text) {
    Json message;
    {
        // The lock is confined to this block because push() takes the same mutex again, and a
        // std::mutex cannot be locked twice by one thread. The other push methods below are built
        // in the same way.
        std::lock_guard lock(mu_);
        Bot& bot = bots_[token];
        message = message_of(bot, chat, user, bot.next_message++);
    }
    message["text"] = text;
    return push(token, {{"message", std::move(message)}});
}

std::int64_t FakeBotApi::push_edited(const std::string& token, std::int64_t chat, std::int64_t user,
                                     std::int64_t message_id, std::string_view text) {
    Json message;
    {
        std::lock_guard lock(mu_);
        // Reuses the given message id and takes no new one. The message need not exist: an edit of
        // any id is delivered.
        message = message_of(bots_[token], chat, user, message_id);
    }
    message["text"] = text;
    message["edit_date"] = 1'700'000'100;
    return push(token, {{"edited_message", std::move(message)}});
}

std::int64_t FakeBotApi::push_photo(const std::string& token, std::int64_t chat, std::int64_t user,
                                    std::string_view file_id, std::string_view caption) {
    Json message;
    {
        std::lock_guard lock(mu_);
        Bot& bot = bots_[token];
        message = message_of(bot, chat, user, bot.next_message++);
    }
    // As in Telegram, one photo comes in several sizes with the smallest first. For the id p1 the
    // list holds p1-small at 90 by 90 and p1 at 1280 by 960. The message does not register a file:
    // getFile needs add_file() as well.
    message["photo"] = Json::array({{{"file_id", fmt::format("{}-small", file_id)}, {"file_unique_id", "s"},
                                     {"width", 90}, {"height", 90}},
                                    {{"file_id", file_id}, {"file_unique_id", "l"}, {"width", 1280}, {"height", 960}}});
    if (!caption.empty()) message["caption"] = caption;
    return push(token, {{"message", std::move(message)}});
}

std::int64_t FakeBotApi::push_document(const std::string& token, std::int64_t chat, std::int64_t user,
                                       std::string_view file_id, std::string_view file_name) {
    Json message;
    {
        std::lock_guard lock(mu_);
        Bot& bot = bots_[token];
        message = message_of(bot, chat, user, bot.next_message++);
    }
    message["document"] = {{"file_id", file_id}, {"file_unique_id", "d"}, {"file_name", file_name},
                           {"mime_type", "application/octet-stream"}};
    return push(token, {{"message", std::move(message)}});
}

std::int64_t FakeBotApi::push_voice(const std::string& token, std::int64_t chat, std::int64_t user,
                                    std::string_view file_id, int duration_s) {
    Json message;
    {
        std::lock_guard lock(mu_);
        Bot& bot = bots_[token];
        message = message_of(bot, chat, user, bot.next_message++);
    }
    message["voice"] = {{"file_id", file_id}, {"file_unique_id", "v"}, {"duration", duration_s},
                        {"mime_type", "audio/ogg"}};
    return push(token, {{"message", std::move(message)}});
}

std::int64_t FakeBotApi::push_callback(const std::string& token, std::int64_t chat, std::int64_t user,
                                       std::int64_t message_id, std::string_view data) {
    Json query;
    {
        std::lock_guard lock(mu_);
        Bot& bot = bots_[token];
        // The query's id shows the number of the coming update, so update 7 carries cb7, provided
        // no other push gets in before the one below. The message inside is the bot's own, since
        // that is where the pressed button sits.
        query = {{"id", fmt::format("cb{}", bot.next_update)},
                 {"from", user_of(user)},
                 {"chat_instance", "1"},
                 {"data", data},
                 {"message", message_of(bot, chat, bot.info.id, message_id)}};
    }
    return push(token, {{"callback_query", std::move(query)}});
}

std::size_t FakeBotApi::pending_updates(const std::string& token) const {
    std::lock_guard lock(mu_);
    auto it = bots_.find(token);
    // Counts what has not been confirmed yet. Updates that were already delivered stay in the
    // number until a later getUpdates passes an offset beyond them.
    return it == bots_.end() ? 0 : it->second.updates.size();
}

std::vector<BotRequest> FakeBotApi::requests() const {
    std::lock_guard lock(mu_);
    // Holds at most the latest KEPT_REQUESTS requests, oldest first, so early ones are gone after
    // a long run. The total per method is kept separately in counts_.
    return {requests_.begin(), requests_.end()};
}

std::vector<BotRequest> FakeBotApi::requests(std::string_view method) const {
    std::lock_guard lock(mu_);
    std::vector<BotRequest> out;
    for (const auto& r : requests_)
        if (r.method == method) out.push_back(r);
    return out;
}

bool FakeBotApi::wait_requests(std::string_view method, std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mu_);
    // Waits on the running totals and not on the kept requests, so it still works after old ones
    // were dropped. The count runs from the server's start and includes requests that were refused
    // or hit by a fault. A request counts on arrival, so its answer may not be out yet when this
    // returns.
    return changed_.wait_for(lock, limit, [&] {
        const auto it = counts_.find(method);
        return (it == counts_.end() ? 0 : it->second) >= count;
    });
}

std::size_t FakeBotApi::connections() const {
    std::lock_guard lock(mu_);
    // All connections accepted since the start, not those open now. It lets a test see whether a
    // client reuses its connection.
    return connections_count_;
}

std::optional<std::string> FakeBotApi::message_text(const std::string& token, std::int64_t chat,
                                                    std::int64_t message_id) const {
    std::lock_guard lock(mu_);
    auto bot = bots_.find(token);
    if (bot == bots_.end()) return std::nullopt;
    // Holds the current text of messages sent through sendMessage, edits included. Messages pushed
    // by a test and sent photos or documents are not found here.
    auto it = bot->second.texts.find({chat, message_id});
    if (it == bot->second.texts.end()) return std::nullopt;
    return it->second;
}

std::optional<Json> FakeBotApi::message_buttons(const std::string& token, std::int64_t chat,
                                                std::int64_t message_id) const {
    std::lock_guard lock(mu_);
    auto bot = bots_.find(token);
    if (bot == bots_.end()) return std::nullopt;
    // A sent message without a keyboard gives an empty array; nullopt means that no such message
    // was sent.
    auto it = bot->second.buttons.find({chat, message_id});
    if (it == bot->second.buttons.end()) return std::nullopt;
    return it->second;
}

bool FakeBotApi::pause(std::chrono::milliseconds delay) {
    std::unique_lock lock(mu_);
    // True when the whole delay went by and false when the server is stopping. The predicate's own
    // value is negated, so a notification for some other reason does not cut the delay short.
    return !changed_.wait_for(lock, delay, [&] { return stopping_; });
}

void FakeBotApi::accept_loop(std::stop_token stop) {
    while (!stop.stop_requested()) {
        common::UniqueFd fd(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!fd) {
            // An interrupted call or a client that gave up before being accepted must not end the
            // loop. Every other error does, including the one that the destructor causes.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return; // shut down
        }
        std::unique_lock lock(mu_);
        // Looked at under the lock that the destructor takes to set it. A connection accepted
        // after the destructor went through the open sockets would not be shut down any more, so
        // it is dropped here.
        if (stopping_) return;
        // Threads of ended connections are joined here: a long run opens connections by the
        // hundred thousand, and an unjoined thread keeps its stack.
        std::vector<std::jthread> done;
        for (std::size_t number : ended_)
            if (auto it = connections_.find(number); it != connections_.end()) {
                done.push_back(std::move(it->second));
                connections_.erase(it);
            }
        ended_.clear();
        if (!done.empty()) {
            // Joining can take a moment, and requests on other connections need the lock
            // meanwhile. The server may begin to stop during that gap, so the flag is read once
            // more after locking.
            lock.unlock();
            done.clear();
            lock.lock();
            if (stopping_) return;
        }
        // Kept as a plain number because the descriptor itself is moved into the worker below,
        // while open_ still needs it.
        const int raw = fd.get();
        const int one = 1;
        ::setsockopt(raw, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        const std::size_t number = ++connections_count_;
        open_.insert(raw);
        auto worker = common::spawn_owned(
            "botapi-conn", [this, number, f = std::make_shared<common::UniqueFd>(std::move(fd))](std::stop_token) {
                serve(std::move(*f), number);
            });
        // Without a thread the connection is forgotten and the loop accepts the next one. It
        // remains counted in connections().
        if (!worker) {
            open_.erase(raw);
            continue;
        }
        // The lock is still held, and serve() needs it to report its end. A connection's number is
        // thus in the map before it can appear in ended_, even if the client hangs up at once.
        connections_.emplace(number, std::move(*worker));
    }
}

// One keep-alive connection: requests with a Content-Length body, answered in order.
void FakeBotApi::serve(common::UniqueFd fd, std::size_t connection) {
    // Lives as long as the connection. Bytes that were read beyond one request stay here and begin
    // the next, so a client may send several without waiting.
    std::string buf;
    char chunk[16384];
    // Returns true after at least one new byte, and false when the peer has closed or the read
    // failed.
    auto fill = [&]() {
        for (;;) {
            const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            buf.append(chunk, static_cast<std::size_t>(n));
            return true;
        }
    };
    // Handles one request and returns whether the connection may go on; false closes it.
    auto one = [&]() -> bool {
        std::size_t head_end;
        while ((head_end = buf.find("\r\n\r\n")) == std::string::npos)
            if (buf.size() > MAX_HEAD || !fill()) return false;
        const std::string head = buf.substr(0, head_end);
        buf.erase(0, head_end + 4);
        const std::size_t line_end = head.find("\r\n");
        const std::string request_line = head.substr(0, line_end);
        const std::size_t sp1 = request_line.find(' ');
        // The inner condition keeps the search start in range when there is no first space. "POST
        // /bot1:a/getMe HTTP/1.1" splits into POST and /bot1:a/getMe; a line with fewer than two
        // spaces ends the connection.
        const std::size_t sp2 = request_line.find(' ', sp1 == std::string::npos ? 0 : sp1 + 1);
        if (sp1 == std::string::npos || sp2 == std::string::npos) return false;
        BotRequest request;
        request.connection = connection;
        request.http_method = request_line.substr(0, sp1);
        const std::string target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
        std::size_t length = 0;
        bool chunked = false, expect = false, close_after = false;
        std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
        while (pos < head.size()) {
            std::size_t eol = head.find("\r\n", pos);
            if (eol == std::string::npos) eol = head.size();
            const std::string line = head.substr(pos, eol - pos);
            pos = eol + 2;
            const std::size_t colon = line.find(':');
            // Lines without a colon are passed over rather than refused.
            if (colon == std::string::npos) continue;
            const std::string name = lower(line.substr(0, colon));
            std::string value = line.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
            if (name == "content-length") length = std::strtoull(value.c_str(), nullptr, 10);
            if (name == "content-type") request.content_type = value;
            if (name == "transfer-encoding" && lower(value) != "identity") chunked = true;
            if (name == "expect" && lower(value) == "100-continue") expect = true;
            if (name == "connection" && lower(value) == "close") close_after = true;
        }
        // Both cases end the connection: without a usable length, or with a body that is not read,
        // the start of the next request could not be found. The check comes before any reading, so
        // an oversized body takes no memory.
        if (chunked || length > MAX_BODY) {
            send_all(fd.get(), "HTTP/1.1 411 Length Required\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            return false;
        }
        // A client that announced this header may hold its body back until it gets the interim
        // answer, so it has to go out before the body is read.
        if (expect && !send_all(fd.get(), "HTTP/1.1 100 Continue\r\n\r\n")) return false;
        while (buf.size() < length)
            if (!fill()) return false;
        request.body = buf.substr(0, length);
        buf.erase(0, length);

        // "/bot<token>/<method>" or "/file/bot<token>/<path>"
        std::string_view path = std::string_view(target).substr(0, target.find('?'));
        // For /file/bot12:ab/photos/1.jpg the token is 12:ab and the file path photos/1.jpg; the
        // path may hold further slashes. A target of neither form leaves the token empty.
        if (path.starts_with("/file/bot")) {
            path.remove_prefix(9);
            const std::size_t slash = path.find('/');
            request.token = std::string(path.substr(0, slash));
            // Gives downloads a method name of their own, so they can be counted, waited for and
            // made to fail like API calls.
            request.method = "file";
            if (slash != std::string_view::npos) request.file_path = std::string(path.substr(slash + 1));
        } else if (path.starts_with("/bot")) {
            path.remove_prefix(4);
            const std::size_t slash = path.find('/');
            request.token = std::string(path.substr(0, slash));
            if (slash != std::string_view::npos) request.method = std::string(path.substr(slash + 1));
        }
        if (lower(request.content_type).starts_with("application/json")) {
            // A body that cannot be parsed is left unset, without an error here. The method then
            // behaves as if it had been called without parameters.
            if (auto parsed = common::json::parse(request.body)) request.json = std::move(*parsed);
        } else if (lower(request.content_type).starts_with("multipart/form-data")) {
            parse_multipart(request);
        }

        // answer() takes and releases the lock itself and returns copies, the file's bytes
        // included. Sending to a slow client therefore holds up no other connection.
        Answer a = answer(request);
        if (a.close) return false;
        std::string headers;
        for (const auto& [k, v] : a.headers) headers += fmt::format("{}: {}\r\n", k, v);
        if (a.download) {
            const StoredFile& file = *a.download;
            if (!send_all(fd.get(), fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                                                "Content-Length: {}\r\n\r\n",
                                                file.bytes.size())))
                return false;
            // Content-Length above names the full size even when cut_after stops the file earlier.
            // With 200000 bytes and a cut at 100000, steps of 65536 and 34464 bytes go out, and
            // the closed connection leaves the client with half of what was announced.
            const std::size_t limit = std::min(file.bytes.size(), file.cut_after.value_or(file.bytes.size()));
            for (std::size_t at = 0; at < limit; at += CHUNK) {
                if (file.chunk_delay.count() > 0 && !pause(file.chunk_delay)) return false;
                if (!send_all(fd.get(), std::string_view(file.bytes).substr(at, std::min(CHUNK, limit - at))))
                    return false;
            }
            // Only a complete file leaves the connection open. After a cut it has to close, or the
            // client would take the next answer for the rest of the file.
            return limit == file.bytes.size();
        }
        // Head and body in one write: a second small write would wait for the peer's delayed ACK.
        if (!send_all(fd.get(), fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n{}\r\n{}",
                                            a.status, reason(a.status), a.content_type, a.body.size(), headers,
                                            a.body)))
            return false;
        return !close_after;
    };
    while (one()) {
    }
    std::lock_guard lock(mu_);
    // Taken out of the set before the descriptor is closed on return. Once closed, its number can
    // be given to another socket, and the destructor would shut that one down instead.
    open_.erase(fd.get());
    ended_.push_back(connection);
}

FakeBotApi::Answer FakeBotApi::answer(BotRequest& request) {
    const auto json_answer = [](int status, const auto& value) {
        return Answer{status, "application/json", common::json::compact(value), {}, false, std::nullopt};
    };
    std::unique_lock lock(mu_);
    // Recorded before the token is checked and before any fault, so tests also see requests that
    // are refused. The notification wakes wait_requests() as well as waiting polls, which check
    // their own conditions again.
    requests_.push_back(request);
    if (requests_.size() > KEPT_REQUESTS) requests_.pop_front();
    ++counts_[request.method];
    changed_.notify_all();
    auto bot_it = bots_.find(request.token);
    // push(), fail_next() and add_file() create an entry for a token they don't know. The id is
    // still 0 then, and the token is refused until add_bot() gives it one.
    if (bot_it == bots_.end() || bot_it->second.info.id == 0) return json_answer(401, refusal(401, "Unauthorized"));
    Bot& bot = bot_it->second;

    if (auto faults = bot.faults.find(request.method); faults != bot.faults.end() && !faults->second.empty()) {
        // Taken off the queue before the delay, which gives up the lock while it waits. Another
        // request that arrives in the meantime gets the next fault and not this one again.
        Fault fault = std::move(faults->second.front());
        faults->second.pop_front();
        if (fault.delay.count() > 0) {
            if (changed_.wait_for(lock, fault.delay, [&] { return stopping_; })) return Answer{.close = true};
        }
        if (fault.close) return Answer{.close = true};
        // Status 0 means that the fault was only a delay, and the method then runs as usual.
        if (fault.status != 0) return Answer{fault.status, fault.content_type, fault.body, fault.headers, false, {}};
    }
    return method_answer(bot, request, lock);
}

FakeBotApi::Answer FakeBotApi::updates_answer(Bot& bot, const Json& params, std::unique_lock<std::mutex>& lock) {
    // Each poll takes a number, and only the newest may go on. If poll 1 is waiting and poll 2
    // arrives, the notification wakes poll 1, which finds 2 instead of its own number and answers
    // 409, while poll 2 starts to wait.
    const std::uint64_t mine = ++bot.polls;
    changed_.notify_all();
    const std::int64_t offset = int_param(params, "offset");
    const std::int64_t timeout = std::max<std::int64_t>(0, int_param(params, "timeout"));
    // Without a limit it is 100; 0 becomes 1 and 500 becomes 100.
    const std::int64_t limit = std::clamp<std::int64_t>(int_param(params, "limit", 100), 1, 100);
    // An offset confirms every update before it.
    if (offset > 0)
        while (!bot.updates.empty() && bot.updates.front()["update_id"].get<std::int64_t>() < offset)
            bot.updates.pop_front();
    // Returns at once when updates are queued or the timeout is 0. The lock is released during the
    // wait, which is what allows a push or another poll to come in.
    changed_.wait_for(lock, std::chrono::seconds(timeout),
                      [&] { return stopping_ || bot.polls != mine || !bot.updates.empty(); });
    if (stopping_) return Answer{.close = true};
    if (bot.polls != mine)
        return {409,
                "application/json",
                common::json::compact(refusal(
                    409, "Conflict: terminated by other getUpdates request; make sure that only one bot instance is running")),
                {},
                false,
                {}};
    Json result = Json::array();
    // Updates are copied and not removed. With 6, 7 and 8 queued, the same three come again until
    // a poll passes offset 8, which drops 6 and 7. After a timeout the list is empty, which is an
    // ordinary answer.
    for (const Json& update : bot.updates) {
        if (static_cast<std::int64_t>(result.size()) >= limit) break;
        result.push_back(update);
    }
    return {200, "application/json", common::json::compact(ok(std::move(result))), {}, false, {}};
}

FakeBotApi::Answer FakeBotApi::method_answer(Bot& bot, const BotRequest& request, std::unique_lock<std::mutex>& lock) {
    const auto json_answer = [](int status, const auto& value) {
        return Answer{status, "application/json", common::json::compact(value), {}, false, std::nullopt};
    };
    const auto bad = [&](std::string_view description) { return json_answer(400, refusal(400, description)); };
    const std::string& m = request.method;
    // Multipart requests carry their parameters as fields.
    Json params = request.json;
    // Every value becomes a string here, which is why int_param() also reads numbers from text. An
    // upload without fields still replaces the JSON parameters with an empty object.
    if (request.upload || !request.fields.empty()) {
        params = Json::object();
        for (const auto& [k, v] : request.fields) params[k] = v;
    }

    if (m == "file") {
        // The files are keyed by id but a download asks by path, so all entries are looked
        // through. The first one with that path is sent.
        for (const auto& [id, entry] : bot.files)
            if (entry.first == request.file_path) {
                Answer a;
                a.download = entry.second;
                return a;
            }
        return json_answer(404, refusal(404, "Not Found"));
    }
    // The lock is handed on because this method has to wait on it until an update arrives.
    if (m == "getUpdates") return updates_answer(bot, params, lock);
    if (m == "getMe")
        return json_answer(200, ok({{"id", bot.info.id},
                                    {"is_bot", true},
                                    {"first_name", bot.info.username},
                                    {"username", bot.info.username},
                                    {"can_join_groups", bot.info.can_join_groups},
                                    {"can_read_all_group_messages", bot.info.can_read_all_group_messages}}));
    if (m == "sendMessage" || m == "editMessageText") {
        const std::int64_t chat = int_param(params, "chat_id");
        const std::string text = text_param(params, "text");
        if (text.empty()) return bad("Bad Request: message text is empty");
        const bool html = text_param(params, "parse_mode") == "HTML";
        if (html_check_)
            if (auto refused = html_check_(text, html)) return bad(*refused);
        std::int64_t id;
        if (m == "sendMessage") {
            // The id is taken only after the text has passed its checks, so a refused message uses
            // up no number.
            id = bot.next_message++;
        } else {
            id = int_param(params, "message_id");
            auto it = bot.texts.find({chat, id});
            // Only texts sent through sendMessage can be edited. The id of a sent photo or of a
            // message pushed by a test is not found.
            if (it == bot.texts.end()) return bad("Bad Request: message to edit not found");
            if (it->second == text)
                return bad("Bad Request: message is not modified: specified new message content and reply markup are "
                           "exactly the same as a specified old message content and reply markup of the message");
        }
        bot.texts[{chat, id}] = text;
        // As Telegram does, an edit without a keyboard takes the buttons away.
        Json keyboard = Json::array();
        if (auto markup = params.find("reply_markup"); markup != params.end() && markup->is_object())
            keyboard = markup->value("inline_keyboard", Json::array());
        // Stored on each send and each edit, even when empty, so message_buttons() shows the state
        // after the latest change.
        bot.buttons[{chat, id}] = std::move(keyboard);
        Json message = message_of(bot, chat, bot.info.id, id);
        message["text"] = text;
        return json_answer(200, ok(std::move(message)));
    }
    if (m == "sendPhoto" || m == "sendDocument") {
        if (!request.upload) return bad("Bad Request: there is no file in the request");
        const std::int64_t chat = int_param(params, "chat_id");
        const std::int64_t id = bot.next_message++;
        Json message = message_of(bot, chat, bot.info.id, id);
        // The reply names a file_id made from the message's number, such as sent12. The bytes stay
        // with the recorded request and are not added to the bot's files, so getFile knows this id
        // only if a test adds it.
        message[m == "sendPhoto" ? "photo" : "document"] = {{"file_id", fmt::format("sent{}", id)}};
        return json_answer(200, ok(std::move(message)));
    }
    if (m == "getFile") {
        auto it = bot.files.find(text_param(params, "file_id"));
        if (it == bot.files.end()) return bad("Bad Request: invalid file_id");
        // file_size is the full size, even for a file that the download will cut short. The client
        // has to put file_path behind /file/bot and the token to fetch it.
        return json_answer(200, ok({{"file_id", it->first},
                                    {"file_unique_id", "u"},
                                    {"file_size", it->second.second.bytes.size()},
                                    {"file_path", it->second.first}}));
    }
    if (m == "getChatMember")
        return json_answer(200, ok({{"status", "member"}, {"user", user_of(int_param(params, "user_id"))}}));
    // These calls are accepted without a look at their parameters and change nothing. Tests check
    // them through the recorded requests.
    if (m == "setMessageReaction" || m == "answerCallbackQuery" || m == "sendChatAction" || m == "setMyName" ||
        m == "setMyShortDescription" || m == "setMyProfilePhoto" || m == "removeMyProfilePhoto")
        return json_answer(200, ok(true));
    // An unknown method gets the same 404 as an unknown file, and it has still been recorded and
    // counted.
    return json_answer(404, refusal(404, "Not Found"));
}

} // namespace fakes
