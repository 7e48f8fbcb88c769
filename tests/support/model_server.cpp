#include "model_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "common/process.hpp"
#include "common/thread.hpp"
#include "loopback.hpp"

namespace test_support {

using common::json::Json;

namespace {

constexpr std::size_t MAX_HEAD = 64 << 10;
constexpr std::size_t MAX_BODY = 64 << 20;

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = common::process::write_no_sigpipe(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

Json usage_json(const ModelUsage& u) {
    return {{"input_tokens", u.input_tokens},
            {"output_tokens", u.output_tokens},
            {"cache_creation_input_tokens", u.cache_creation_input_tokens},
            {"cache_read_input_tokens", u.cache_read_input_tokens}};
}

// The content blocks of a step, as the final message holds them.
Json blocks_of(const ModelStep& step, std::uint64_t id) {
    Json blocks = Json::array();
    if (!step.text.empty()) blocks.push_back({{"type", "text"}, {"text", step.text}});
    if (step.tool)
        blocks.push_back({{"type", "tool_use"},
                          {"id", fmt::format("toolu_{:016}", id)},
                          {"name", step.tool->name},
                          {"input", step.tool->input}});
    return blocks;
}

void sse(std::string& out, std::string_view event, const Json& data) {
    out += fmt::format("event: {}\ndata: {}\n\n", event, common::json::compact(data));
}

// The stream the CLI reads: each block opened, filled by deltas and closed, then the stop reason.
// A text goes in `parts` deltas of about the same size, a tool's input in two.
std::string stream_of(const Json& message, std::size_t parts) {
    std::string out;
    Json start = message;
    start["content"] = Json::array();
    start["stop_reason"] = nullptr;
    start["usage"]["output_tokens"] = 1;
    sse(out, "message_start", {{"type", "message_start"}, {"message", start}});
    std::size_t index = 0;
    for (const Json& block : message["content"]) {
        if (block["type"] == "text") {
            sse(out, "content_block_start",
                {{"type", "content_block_start"}, {"index", index}, {"content_block", {{"type", "text"}, {"text", ""}}}});
            const std::string text = block["text"];
            const std::size_t n = std::max<std::size_t>(1, parts);
            // The API never cuts a character: each cut moves on to the next one's first byte.
            std::size_t from = 0;
            for (std::size_t k = 1; k <= n && from < text.size(); ++k) {
                std::size_t to = k == n ? text.size() : std::max(from + 1, text.size() * k / n);
                while (to < text.size() && (static_cast<unsigned char>(text[to]) & 0xC0) == 0x80) ++to;
                sse(out, "content_block_delta",
                    {{"type", "content_block_delta"}, {"index", index},
                     {"delta", {{"type", "text_delta"}, {"text", text.substr(from, to - from)}}}});
                from = to;
            }
        } else {
            Json head = block;
            head["input"] = Json::object();
            sse(out, "content_block_start", {{"type", "content_block_start"}, {"index", index}, {"content_block", head}});
            // The input arrives as JSON text cut anywhere, as the real API sends it.
            const std::string input = common::json::compact(block["input"]);
            const std::size_t half = input.size() / 2;
            for (std::string part : {input.substr(0, half), input.substr(half)})
                sse(out, "content_block_delta",
                    {{"type", "content_block_delta"}, {"index", index},
                     {"delta", {{"type", "input_json_delta"}, {"partial_json", part}}}});
        }
        sse(out, "content_block_stop", {{"type", "content_block_stop"}, {"index", index}});
        ++index;
    }
    sse(out, "message_delta",
        {{"type", "message_delta"},
         {"delta", {{"stop_reason", message["stop_reason"]}, {"stop_sequence", nullptr}}},
         {"usage", message["usage"]}});
    sse(out, "message_stop", {{"type", "message_stop"}});
    return out;
}

// One assistant message as the Responses API streams it.
std::string responses_stream_of(const std::string& text, std::uint64_t id, const ModelUsage& usage) {
    const std::string response = fmt::format("resp_{}", id), item = fmt::format("msg_{}", id);
    const Json done_item{{"id", item}, {"type", "message"}, {"role", "assistant"}, {"status", "completed"},
                         {"content", Json::array({{{"type", "output_text"}, {"text", text}, {"annotations", Json::array()}}})}};
    const std::vector<Json> events{
        {{"type", "response.created"}, {"response", {{"id", response}}}},
        {{"type", "response.output_item.added"}, {"output_index", 0},
         {"item", {{"id", item}, {"type", "message"}, {"role", "assistant"}, {"status", "in_progress"}, {"content", Json::array()}}}},
        {{"type", "response.output_text.delta"}, {"item_id", item}, {"output_index", 0}, {"content_index", 0}, {"delta", text}},
        {{"type", "response.output_item.done"}, {"output_index", 0}, {"item", done_item}},
        {{"type", "response.completed"},
         {"response", {{"id", response},
                       {"usage", {{"input_tokens", usage.input_tokens}, {"input_tokens_details", {{"cached_tokens", 0}}},
                                  {"output_tokens", usage.output_tokens}, {"output_tokens_details", {{"reasoning_tokens", 0}}},
                                  {"total_tokens", usage.input_tokens + usage.output_tokens}}}}}},
    };
    std::string out;
    for (const auto& e : events) out += fmt::format("event: {}\ndata: {}\n\n", e["type"].get<std::string>(), common::json::compact(e));
    return out;
}

Json error_body(std::string_view type, std::string_view text) {
    return {{"type", "error"}, {"error", {{"type", type}, {"message", text}}}};
}

} // namespace

std::expected<std::unique_ptr<ModelServer>, std::string> ModelServer::start(std::vector<ModelTurn> script) {
    std::unique_ptr<ModelServer> server(new ModelServer());
    for (auto& turn : script) server->script_.push_back(std::move(turn));
    auto bound = bind_loopback();
    if (!bound) return std::unexpected(bound.error());
    server->port_ = bound->port;
    server->listen_ = std::move(bound->fd);
    ModelServer* self = server.get();
    auto acceptor = common::spawn_owned("model-accept", [self](std::stop_token stop) { self->accept_loop(stop); });
    if (!acceptor) return std::unexpected(acceptor.error());
    server->acceptor_ = std::move(*acceptor);
    return server;
}

ModelServer::~ModelServer() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
        for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    changed_.notify_all();
    if (acceptor_.joinable()) {
        acceptor_.request_stop();
        ::shutdown(listen_.get(), SHUT_RDWR); // wakes accept()
        acceptor_.join();
    }
    std::list<std::jthread> connections;
    {
        std::lock_guard lock(mu_);
        connections.swap(connections_);
    }
    for (auto& t : connections) t.join();
}

std::string ModelServer::base_url() const { return fmt::format("http://127.0.0.1:{}", port_); }

void ModelServer::add_turn(ModelTurn turn) {
    std::lock_guard lock(mu_);
    script_.push_back(std::move(turn));
}

void ModelServer::set_usage(ModelUsage usage) {
    std::lock_guard lock(mu_);
    usage_ = usage;
}

void ModelServer::set_plain_text(std::string text) {
    std::lock_guard lock(mu_);
    plain_text_ = std::move(text);
}

std::vector<ModelRequest> ModelServer::requests() const {
    std::lock_guard lock(mu_);
    return requests_;
}

std::vector<ModelRequest> ModelServer::conversation() const {
    std::lock_guard lock(mu_);
    std::vector<ModelRequest> out;
    for (const auto& r : requests_)
        if (r.conversation) out.push_back(r);
    return out;
}

bool ModelServer::wait_conversation(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] {
        std::size_t n = 0;
        for (const auto& r : requests_) n += r.conversation ? 1 : 0;
        return n >= count;
    });
}

std::size_t ModelServer::pending_steps() const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& turn : script_) n += turn.size();
    return n - step_;
}

void ModelServer::accept_loop(std::stop_token stop) {
    while (!stop.stop_requested()) {
        common::UniqueFd fd(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!fd) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return; // shut down
        }
        std::lock_guard lock(mu_);
        if (stopping_) return;
        const int raw = fd.get();
        open_.insert(raw);
        auto worker = common::spawn_owned("model-conn", [this, f = std::make_shared<common::UniqueFd>(std::move(fd))](
                                                            std::stop_token) { serve(std::move(*f)); });
        if (!worker) {
            open_.erase(raw);
            continue;
        }
        connections_.push_back(std::move(*worker));
    }
}

// One keep-alive connection: requests with a Content-Length body, answered in order.
void ModelServer::serve(common::UniqueFd fd) {
    std::string buf;
    char chunk[16384];
    auto fill = [&]() {
        for (;;) {
            const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            buf.append(chunk, static_cast<std::size_t>(n));
            return true;
        }
    };
    // One request and its answer; false when the connection is to be closed.
    auto one = [&]() -> bool {
        std::size_t head_end;
        while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
            if (buf.size() > MAX_HEAD || !fill()) return false;
        }
        const std::string head = buf.substr(0, head_end);
        buf.erase(0, head_end + 4);
        const std::size_t line_end = head.find("\r\n");
        const std::string request_line = head.substr(0, line_end);
        const std::size_t sp1 = request_line.find(' ');
        const std::size_t sp2 = request_line.find(' ', sp1 == std::string::npos ? 0 : sp1 + 1);
        if (sp1 == std::string::npos || sp2 == std::string::npos) return false;
        const std::string method = request_line.substr(0, sp1);
        const std::string target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
        std::size_t length = 0;
        bool chunked = false;
        std::map<std::string, std::string> headers;
        std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
        while (pos < head.size()) {
            std::size_t eol = head.find("\r\n", pos);
            if (eol == std::string::npos) eol = head.size();
            const std::string line = head.substr(pos, eol - pos);
            pos = eol + 2;
            const std::size_t colon = line.find(':');
            if (colon == std::string::npos) continue;
            const std::string name = lower(line.substr(0, colon));
            std::string value = line.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
            headers[name] = value;
            if (name == "content-length") length = std::strtoull(value.c_str(), nullptr, 10);
            if (name == "transfer-encoding" && lower(value) != "identity") chunked = true;
        }
        if (chunked || length > MAX_BODY) {
            const std::string body = common::json::compact(error_body("invalid_request_error", "length required"));
            send_all(fd.get(), fmt::format("HTTP/1.1 411 Length Required\r\nContent-Type: application/json\r\n"
                                           "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                                           body.size(), body));
            return false;
        }
        while (buf.size() < length)
            if (!fill()) return false;
        const std::string body = buf.substr(0, length);
        buf.erase(0, length);
        const Answer a = answer(method, target, body, std::move(headers));
        if (a.status == 0) return false; // stopped while the model was slow
        const std::string_view reason = a.status == 200 ? "OK" : a.status == 404 ? "Not Found" : "Error";
        if (!send_all(fd.get(), fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n"
                                            "request-id: req_test\r\n\r\n",
                                            a.status, reason, a.type, a.body.size())) ||
            !send_all(fd.get(), a.body))
            return false;
        return true;
    };
    while (one()) {
    }
    std::lock_guard lock(mu_);
    open_.erase(fd.get());
}

std::optional<ModelStep> ModelServer::next_step() {
    std::lock_guard lock(mu_);
    while (!script_.empty() && step_ >= script_.front().size()) {
        script_.pop_front();
        step_ = 0;
    }
    if (script_.empty()) return std::nullopt;
    ModelStep step = script_.front()[step_++];
    if (!step.tool) { // the turn ends here
        script_.pop_front();
        step_ = 0;
    }
    return step;
}

bool ModelServer::wait_delay(std::chrono::milliseconds delay) {
    std::unique_lock lock(mu_);
    return !changed_.wait_for(lock, delay, [&] { return stopping_; });
}

ModelServer::Answer ModelServer::answer(const std::string& method, const std::string& target,
                                        const std::string& body, std::map<std::string, std::string> headers) {
    auto parsed = common::json::parse(body);
    const Json request = parsed ? std::move(*parsed) : Json();
    const std::string path = target.substr(0, target.find('?'));
    // Side requests of the CLI (a title, a summary) carry no tools and must not eat the script.
    const bool responses = method == "POST" && path == "/v1/responses" && request.is_object();
    const bool conversation = responses || (method == "POST" && path == "/v1/messages" && request.is_object() &&
                                            request.contains("tools") && request["tools"].is_array() && !request["tools"].empty());
    {
        std::lock_guard lock(mu_);
        requests_.push_back({method, target, request, conversation, std::move(headers)});
    }
    changed_.notify_all();
    const auto json_answer = [](int status, const Json& value) {
        return Answer{status, "application/json", common::json::compact(value)};
    };
    if (method == "POST" && path == "/v1/messages/count_tokens") return json_answer(200, {{"input_tokens", 100}});
    if (responses) {
        std::string text;
        {
            std::lock_guard lock(mu_);
            text = plain_text_;
        }
        if (auto next = next_step()) text = next->text;
        std::lock_guard lock(mu_);
        return Answer{200, "text/event-stream", responses_stream_of(text, next_id_++, usage_)};
    }
    if (method != "POST" || path != "/v1/messages" || !request.is_object())
        return json_answer(404, error_body("not_found_error", fmt::format("{} {}", method, path)));

    // Side requests, and conversation requests past the script, get a plain short answer.
    ModelStep step;
    {
        std::lock_guard lock(mu_);
        step = ModelStep::say(plain_text_);
    }
    if (conversation)
        if (auto next = next_step()) step = std::move(*next);
    if (step.delay.count() > 0 && !wait_delay(step.delay)) return Answer{0, {}, {}};
    std::uint64_t id;
    {
        std::lock_guard lock(mu_);
        id = next_id_++;
        if (!step.usage) step.usage = usage_;
    }
    const Json message = {{"id", fmt::format("msg_{:016}", id)},
                          {"type", "message"},
                          {"role", "assistant"},
                          {"model", request.value("model", std::string("claude-test"))},
                          {"content", blocks_of(step, id)},
                          {"stop_reason", step.tool ? "tool_use" : "end_turn"},
                          {"stop_sequence", nullptr},
                          {"usage", usage_json(*step.usage)}};
    if (request.value("stream", false)) return Answer{200, "text/event-stream", stream_of(message, step.parts)};
    return json_answer(200, message);
}

} // namespace test_support
