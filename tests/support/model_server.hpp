#pragma once
// A scripted stand-in for Claude's Messages API on 127.0.0.1, for the real Claude Code CLI in
// tests. Each conversation request the CLI sends takes the next step of the script: a text that
// ends the turn, or a tool use the CLI runs before it comes back with the tool's result. Every
// request is recorded so that tests can check what the model was sent. The same script answers
// the Codex CLI on the Responses API ("POST /v1/responses", streamed): each request there takes
// the next step's text as one assistant message.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/fd.hpp"
#include "common/json.hpp"

namespace test_support {

struct ModelUsage {
    std::int64_t input_tokens = 12;
    std::int64_t output_tokens = 3;
    std::int64_t cache_creation_input_tokens = 0;
    std::int64_t cache_read_input_tokens = 0;
};

// One answer of the model. A step with a tool ends its answer with stop_reason "tool_use" (after
// the text, when there is one); a step without ends the turn ("end_turn").
struct ModelStep {
    struct Tool {
        std::string name{};
        common::json::Json input{};
    };
    std::string text{};
    std::optional<Tool> tool{};
    std::optional<ModelUsage> usage{};    // the server's usage when absent
    std::chrono::milliseconds delay{0};   // a slow model: waits before answering
    std::size_t parts = 2;                // the text's deltas when streamed

    static ModelStep say(std::string text) { return {.text = std::move(text)}; }
    static ModelStep use(std::string name, common::json::Json input) {
        return {.tool = Tool{std::move(name), std::move(input)}};
    }
};

// The steps of one user turn, ending with a text.
using ModelTurn = std::vector<ModelStep>;

struct ModelRequest {
    std::string method;
    std::string target;          // path with its query, e.g. "/v1/messages?beta=true"
    common::json::Json body;     // null when the body is empty or not JSON
    bool conversation = false;   // a request that took (or would have taken) a script step
    std::map<std::string, std::string> headers; // by lower-case name
};

class ModelServer {
public:
    // Listens on an ephemeral loopback port; the script may be empty and added to later.
    static std::expected<std::unique_ptr<ModelServer>, std::string> start(std::vector<ModelTurn> script = {});
    // Stops accepting, cuts open connections and any pending delay, joins every thread.
    ~ModelServer();
    ModelServer(const ModelServer&) = delete;
    ModelServer& operator=(const ModelServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string base_url() const; // "http://127.0.0.1:<port>"

    void add_turn(ModelTurn turn);
    void set_usage(ModelUsage usage);
    // The text of every answer outside the script (side requests such as a summary pass without
    // tools, and conversation requests past the script's end).
    void set_plain_text(std::string text);

    std::vector<ModelRequest> requests() const;
    // Only the requests that took a script step, in order.
    std::vector<ModelRequest> conversation() const;
    // Waits until `count` conversation requests arrived; false at the limit.
    bool wait_conversation(std::size_t count, std::chrono::milliseconds limit) const;
    // Script steps not yet played.
    std::size_t pending_steps() const;

private:
    ModelServer() = default;
    void accept_loop(std::stop_token stop);
    void serve(common::UniqueFd fd);
    // The answer to one request: status, content type and body.
    struct Answer {
        int status = 200;
        std::string type;
        std::string body;
    };
    Answer answer(const std::string& method, const std::string& target, const std::string& body,
                  std::map<std::string, std::string> headers);
    std::optional<ModelStep> next_step();
    bool wait_delay(std::chrono::milliseconds delay);

    common::UniqueFd listen_;
    std::uint16_t port_ = 0;

    mutable std::mutex mu_;
    mutable std::condition_variable changed_;
    bool stopping_ = false;
    std::list<ModelTurn> script_;
    std::size_t step_ = 0; // within the front turn
    ModelUsage usage_;
    std::string plain_text_ = "D'accord.";
    std::uint64_t next_id_ = 1;
    std::vector<ModelRequest> requests_;
    std::set<int> open_; // connections being served, cut on stop

    std::list<std::jthread> connections_; // guarded by mu_
    std::jthread acceptor_;               // last: joined first
};

} // namespace test_support
