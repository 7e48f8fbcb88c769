#include "mcp/lazy_server.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/file.hpp"
#include "common/json.hpp"
#include "common/process.hpp"
#include "common/stamp.hpp"

namespace app::mcp::lazy {

namespace {

using Json = nlohmann::json;
// What is kept of a server's answers keeps its own order of keys: a client reads the same bytes.
using Ordered = common::json::Ordered;
namespace fs = std::filesystem;

// The requests a client makes before its session first uses the server, answered alike each time
// the same server is asked the same thing.
bool answerable(std::string_view method) {
    return method == "server/discover" || method == "initialize" || method == "tools/list" || method == "prompts/list" ||
           method == "resources/list" || method == "resources/templates/list";
}

// The id of the client's initialize replayed to a server started late; its answer is not relayed.
constexpr std::string_view REPLAY_ID = "kestrune-lazy-initialize";
constexpr std::string_view INITIALIZED = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
// What the server gets to end by itself once its input is closed, before its group is killed.
constexpr auto END_GRACE = std::chrono::seconds(5);

std::string key_of(std::string_view method, const Json& params) {
    return std::string(method) + ' ' + common::json::compact(params);
}

// The real server as far as its answers go: its program's file (resolved, with that file's
// identity, so a reinstall tells) and its arguments. None for a program not named by a path.
std::optional<Ordered> identity_of(const std::vector<std::string>& command) {
    if (command.empty() || !command.front().starts_with('/')) return std::nullopt;
    std::error_code ec;
    const fs::path program = fs::canonical(command.front(), ec);
    if (ec) return std::nullopt;
    const auto stamp = common::stamp::of(program);
    if (!stamp || !*stamp) return std::nullopt;
    const auto& s = **stamp;
    const std::string file = std::to_string(s.dev) + ':' + std::to_string(s.ino) + ':' + std::to_string(s.size) + ':' +
                             std::to_string(s.mtime_ns);
    return Ordered{{"program", program.native()}, {"file", file}, {"args", std::vector<std::string>(command.begin() + 1, command.end())}};
}

struct Parsed {
    Json msg; // an object
    std::string method;
    std::optional<Json> id;
    bool request() const { return !method.empty() && id.has_value(); }
    bool response() const { return method.empty() && id.has_value() && (msg.contains("result") || msg.contains("error")); }
    Json params() const { return msg.contains("params") ? msg["params"] : Json(); }
};

std::optional<Parsed> parse(std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto json = common::json::parse(line);
    if (!json || !json->is_object()) return std::nullopt;
    Parsed p{.msg = std::move(*json), .method = {}, .id = {}};
    if (auto m = p.msg.find("method"); m != p.msg.end() && m->is_string()) p.method = m->get<std::string>();
    if (auto i = p.msg.find("id"); i != p.msg.end() && !i->is_null()) p.id = *i;
    return p;
}

// The envelope in the order servers write it: jsonrpc, id, then the result or the error.
std::string reply_line(const Json& id, const Ordered& reply) {
    const bool ok = reply.contains("result");
    return R"({"jsonrpc":"2.0","id":)" + common::json::compact(id) + (ok ? R"(,"result":)" : R"(,"error":)") +
           common::json::compact(ok ? reply["result"] : reply["error"]) + "}\n";
}

class Session {
public:
    Session(int in, int out, const Options& options) : in_(in), out_(out), options_(options), identity_(identity_of(options.command)) {}

    int run() {
        load_answers();
        // Nothing to answer with: the server is needed at once.
        if (answers_.empty()) start();
        loop();
        return finish();
    }

private:
    enum class Phase { Waiting, Starting, Relay, Failed };

    // One way's bytes: read as lines while the shim must look at them, relayed as they come after.
    struct Stream {
        std::string partial; // a line not ended yet, while lines are read
        bool framed = true;  // read as lines (else relayed as it comes)
    };

    void loop() {
        std::string chunk(64 * 1024, '\0');
        std::optional<std::chrono::steady_clock::time_point> deadline;
        while (client_open_ || child_out_ >= 0) {
            pollfd fds[2]{};
            int n = 0, client_at = -1, child_at = -1;
            if (client_open_) fds[client_at = n++] = {in_, POLLIN, 0};
            if (child_out_ >= 0) fds[child_at = n++] = {child_out_, POLLIN, 0};
            int wait = -1;
            if (!client_open_) {
                // The client is gone: its server gets a while to end on its own.
                if (!deadline) deadline = std::chrono::steady_clock::now() + END_GRACE;
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0) return;
                wait = static_cast<int>(left.count());
            }
            const int ready = ::poll(fds, static_cast<nfds_t>(n), wait);
            if (ready < 0 && errno != EINTR) return;
            if (ready <= 0) continue;
            if (client_at >= 0 && fds[client_at].revents != 0) {
                const ssize_t got = ::read(in_, chunk.data(), chunk.size());
                if (got > 0) from_client({chunk.data(), static_cast<std::size_t>(got)});
                else if (got == 0 || (errno != EINTR && errno != EAGAIN)) client_ended();
            }
            if (child_at >= 0 && child_out_ >= 0 && fds[child_at].revents != 0) {
                const ssize_t got = ::read(child_out_, chunk.data(), chunk.size());
                if (got > 0) from_child({chunk.data(), static_cast<std::size_t>(got)});
                else if (got == 0 || (errno != EINTR && errno != EAGAIN)) child_ended();
            }
            if (client_lost_) return;
        }
    }

    int finish() {
        if (!child_) return 0;
        child_->stdin_pipe().reset();
        // It had its while in the loop already.
        return child_->end_group(std::chrono::seconds(1));
    }

    // What the client sends.
    void from_client(std::string_view data) {
        feed(client_, data, [&](std::string_view bytes) { to_child(bytes); }, [&](std::string line) { client_line(std::move(line)); });
    }
    void from_child(std::string_view data) {
        feed(server_, data, [&](std::string_view bytes) { to_client(bytes); }, [&](std::string line) { child_line(std::move(line)); });
    }

    template <class Raw, class Line> void feed(Stream& s, std::string_view data, Raw raw, Line line) {
        if (!s.framed) return raw(data);
        s.partial.append(data);
        const std::string text = std::exchange(s.partial, {});
        std::size_t from = 0;
        for (std::size_t nl; s.framed && (nl = text.find('\n', from)) != std::string::npos; from = nl + 1)
            line(text.substr(from, nl - from));
        // Done with lines: what came after the last one goes as it is.
        if (s.framed) s.partial = text.substr(from);
        else if (from < text.size()) raw(std::string_view(text).substr(from));
    }

    // Both ways relayed as they come from now on.
    void unframe() {
        client_.framed = server_.framed = false;
        if (!client_.partial.empty()) to_child(std::exchange(client_.partial, {}));
        if (!server_.partial.empty()) to_client(std::exchange(server_.partial, {}));
    }

    void client_line(std::string line) {
        switch (phase_) {
        case Phase::Relay:
            if (recording_) note_request(line);
            to_child(line + '\n');
            settle_recording();
            return;
        case Phase::Starting: held_.push_back(std::move(line)); return;
        case Phase::Failed: return refuse(line);
        case Phase::Waiting: break;
        }
        auto p = parse(line);
        // A liveness check is the shim's to answer: it says nothing of the server.
        if (p && p->request() && p->method == "ping") return to_client(reply_line(*p->id, Ordered{{"result", Ordered::object()}}));
        if (p && p->request() && answerable(p->method)) {
            if (auto known = answers_.find(key_of(p->method, p->params())); known != answers_.end()) {
                to_client(reply_line(*p->id, known->second));
                // What this session was answered is what a relay of it would keep.
                recorded_[known->first] = known->second;
                if (p->method == "initialize") initialize_ = std::move(p->msg);
                return;
            }
        }
        if (p && !p->id) {
            // Notifications wait for the server, in their order; initialized goes after the replay.
            if (p->method == "notifications/initialized" && initialize_) initialized_ = true;
            else held_.push_back(std::move(line));
            return;
        }
        start();
        client_line(std::move(line));
    }

    void child_line(std::string line) {
        if (phase_ == Phase::Starting) {
            if (auto p = parse(line); p && p->response() && *p->id == REPLAY_ID) return replayed();
        } else if (recording_) {
            record(line);
        }
        to_client(line + '\n');
        settle_recording();
    }

    void start() {
        common::process::Spec server{.program = options_.command.front(),
                                     .args = {options_.command.begin() + 1, options_.command.end()},
                                     .in = common::process::Stdio::Pipe,
                                     .out = common::process::Stdio::Pipe,
                                     .err = common::process::Stdio::Inherit,
                                     .new_process_group = true};
        auto child = common::process::spawn(server);
        if (!child) {
            start_error_ = "le serveur MCP " + options_.command.front() + " ne démarre pas : " + child.error();
            std::fprintf(stderr, "%s\n", start_error_.c_str());
            phase_ = Phase::Failed;
            for (auto& line : std::exchange(held_, {})) refuse(line);
            return;
        }
        child_ = std::move(*child);
        child_out_ = child_->stdout_pipe().get();
        if (initialize_) {
            Json replay = *initialize_;
            replay["id"] = REPLAY_ID;
            phase_ = Phase::Starting;
            to_child(common::json::compact(replay) + '\n');
            return;
        }
        // Nothing answered for it: relayed as it is, its answers to the opening kept.
        phase_ = Phase::Relay;
        recording_ = identity_.has_value();
        for (auto& line : std::exchange(held_, {})) client_line(std::move(line));
    }

    // The server took the client's initialize: what the client sent meanwhile follows.
    void replayed() {
        phase_ = Phase::Relay;
        if (initialized_) to_child(std::string(INITIALIZED) + '\n');
        for (auto& line : std::exchange(held_, {})) to_child(line + '\n');
        unframe();
        if (!client_open_) child_->stdin_pipe().reset();
    }

    void refuse(const std::string& line) {
        if (auto p = parse(line); p && p->request())
            to_client(reply_line(*p->id, Ordered{{"error", Ordered{{"code", -32603}, {"message", start_error_}}}}));
    }

    void note_request(const std::string& line) {
        auto p = parse(line);
        if (!p || !p->request()) return;
        if (answerable(p->method)) asked_[common::json::compact(*p->id)] = key_of(p->method, p->params());
        else opening_over_ = true;
    }

    void record(const std::string& line) {
        auto p = parse(line);
        if (!p || !p->response()) return;
        auto asked = asked_.find(common::json::compact(*p->id));
        if (asked == asked_.end()) return;
        auto msg = common::json::parse_ordered(line);
        if (!msg) return;
        Ordered reply = msg->contains("result") ? Ordered{{"result", (*msg)["result"]}} : Ordered{{"error", (*msg)["error"]}};
        // A list cut in pages is the server's to give.
        const bool paged = reply.contains("result") && reply["result"].is_object() && reply["result"].contains("nextCursor");
        if (!paged) recorded_[asked->second] = std::move(reply);
        asked_.erase(asked);
        save_answers();
    }

    // Past the opening (a request of another kind went, every opening answer came): relayed as it is.
    void settle_recording() {
        if (!recording_ || !opening_over_ || !asked_.empty()) return;
        recording_ = false;
        unframe();
    }

    void load_answers() {
        if (!identity_) return;
        auto text = common::file::read(options_.answers);
        if (!text) return;
        auto doc = common::json::parse_ordered(*text);
        if (!doc || !doc->is_object() || doc->value("server", Ordered()) != *identity_) return;
        const auto list = doc->find("answers");
        if (list == doc->end() || !list->is_array()) return;
        for (const auto& a : *list)
            if (a.is_object() && a.contains("key") && a["key"].is_string() && a.contains("reply") && a["reply"].is_object())
                answers_[a["key"].get<std::string>()] = a["reply"];
        // Without an initialize to answer there is nothing to wait with.
        bool any_initialize = false;
        for (const auto& [key, reply] : answers_) any_initialize = any_initialize || key.starts_with("initialize ");
        if (!any_initialize) answers_.clear();
    }

    // Kept once the server answered an initialize; each later opening answer adds to the file.
    void save_answers() {
        bool initialized = false;
        for (const auto& [key, reply] : recorded_) initialized = initialized || key.starts_with("initialize ");
        if (!initialized) return;
        Ordered list = Ordered::array();
        for (const auto& [key, reply] : recorded_) list.push_back(Ordered{{"key", key}, {"reply", reply}});
        std::error_code ec;
        fs::create_directories(options_.answers.parent_path(), ec);
        const common::file::WriteOptions write{.mode = 0600, .flush_folder = false};
        if (auto saved = common::file::write_atomic(options_.answers, common::json::compact(Ordered{{"server", *identity_}, {"answers", list}}), write);
            !saved)
            std::fprintf(stderr, "réponses du serveur MCP non gardées : %s\n", common::file::message(saved.error()).c_str());
    }

    void to_client(std::string_view bytes) {
        if (!client_lost_ && !common::file::write_all(out_, bytes)) client_lost_ = true;
    }
    // A server gone shows as the end of its output.
    void to_child(std::string_view bytes) {
        if (child_ && child_->stdin_pipe()) (void)common::file::write_all(child_->stdin_pipe().get(), bytes);
    }

    // Its server's input ends too, once what the client sent has gone to it.
    void client_ended() {
        client_open_ = false;
        if (child_ && phase_ != Phase::Starting) child_->stdin_pipe().reset();
    }

    void child_ended() {
        child_out_ = -1;
        child_->stdout_pipe().reset();
        // What waited for it will not be answered by it.
        if (phase_ == Phase::Starting) {
            start_error_ = "le serveur MCP " + options_.command.front() + " s'est arrêté avant d'être prêt";
            for (const auto& line : std::exchange(held_, {})) refuse(line);
        }
        client_open_ = false;
    }

    int in_, out_;
    const Options& options_;
    std::optional<Ordered> identity_;
    std::map<std::string, Ordered> answers_;  // key (method and params) -> {"result"} or {"error"}
    std::map<std::string, Ordered> recorded_; // the same, as this session was answered
    std::map<std::string, std::string> asked_; // id (compact) -> key, asked and not answered yet
    bool recording_ = false, opening_over_ = false;
    Phase phase_ = Phase::Waiting;
    std::optional<Json> initialize_; // the client's initialize, answered here
    bool initialized_ = false;
    std::vector<std::string> held_; // client lines for the server, until it is ready
    std::string start_error_;
    std::optional<common::process::Child> child_;
    int child_out_ = -1;
    bool client_open_ = true, client_lost_ = false;
    Stream client_, server_;
};

} // namespace

int serve(int in, int out, const Options& options) { return Session(in, out, options).run(); }

std::optional<Options> parse_arguments(const std::vector<std::string>& args) {
    if (args.size() < 2 || args[0].empty() || args[1].empty()) return std::nullopt;
    return Options{.answers = args[0], .command = {args.begin() + 1, args.end()}};
}

} // namespace app::mcp::lazy
