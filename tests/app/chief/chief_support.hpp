#pragma once
// A scripted link for the Chief watcher's tables: every call is recorded, and answered by the
// first route whose machine, method and path match (a path ending in "*" matches its prefix).
// Unmatched calls answer 404 {"error":"route inconnue"}. Plus sessions that answer from fields.
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "chief/chief_actions.hpp"
#include "chief/chief_watch.hpp"

namespace chief_test {

using app::chief::chief_watch::Json;
using app::chief::chief_watch::Reply;

struct Call {
    std::string machine;
    std::string method;
    std::string path;
    std::optional<Json> body;

    std::string line() const { return machine + " " + method + " " + path; }
};

using Answer = std::function<std::expected<Reply, common::Error>(const Call&)>;

inline Answer reply(std::uint16_t status, Json body = Json::object()) {
    return [status, body](const Call&) -> std::expected<Reply, common::Error> { return Reply{status, body}; };
}
inline Answer unreachable(std::string error = "dudove injoignable") {
    return [error](const Call&) -> std::expected<Reply, common::Error> { return std::unexpected(common::Error::upstream(error)); };
}

class ScriptedLink final : public app::chief::chief_watch::Link {
public:
    std::vector<std::string> machine_ids{"local"};
    std::optional<std::string> machines_error;
    app::chief::chief_watch::MailState state;
    int saves = 0;
    int pauses = 0;
    std::vector<Call> calls;

    // Later routes of the same key are answered first; `once` routes are used up by one call.
    void on(std::string machine, std::string method, std::string path, Answer answer, bool once = false) {
        routes_.push_front({std::move(machine), std::move(method), std::move(path), std::move(answer), once});
    }

    std::expected<std::vector<std::string>, common::Error> machines() override {
        if (machines_error) return std::unexpected(common::Error::io(*machines_error));
        return machine_ids;
    }
    std::expected<Reply, common::Error> call(const std::string& machine, std::string_view method, std::string_view path,
                                           const std::optional<Json>& body) override {
        Call c{machine, std::string(method), std::string(path), body};
        calls.push_back(c);
        for (auto it = routes_.begin(); it != routes_.end(); ++it) {
            if (!matches(*it, c)) continue;
            auto answer = it->answer;
            if (it->once) routes_.erase(it);
            return answer(c);
        }
        return Reply{404, Json{{"error", "route inconnue"}}};
    }
    void pause() override { ++pauses; }
    app::chief::chief_watch::MailState mail_state() override { return state; }
    void save_mail_state(const app::chief::chief_watch::MailState& s) override {
        state = s;
        ++saves;
    }

    // "machine METHOD path" of every call, in order.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (const auto& c : calls) out.push_back(c.line());
        return out;
    }
    std::vector<Call> calls_to(std::string_view method, std::string_view path_prefix) const {
        std::vector<Call> out;
        for (const auto& c : calls)
            if (c.method == method && c.path.starts_with(path_prefix)) out.push_back(c);
        return out;
    }

private:
    struct Route {
        std::string machine, method, path;
        Answer answer;
        bool once;
    };
    static bool matches(const Route& r, const Call& c) {
        if (r.machine != "*" && r.machine != c.machine) return false;
        if (r.method != c.method) return false;
        if (r.path.ends_with("*")) return c.path.starts_with(std::string_view(r.path).substr(0, r.path.size() - 1));
        return r.path == c.path;
    }
    std::deque<Route> routes_;
};

// Sessions answering from fields; every call is recorded as "op arg".
class FakeSessions final : public app::chief::chief_actions::Sessions {
public:
    std::expected<std::string, common::Error> list_answer = std::string("aucune session");
    std::expected<std::string, common::Error> read_answer = std::string("rien");
    std::map<std::string, bool> busy_of;
    std::map<std::string, bool> bypass_of;
    app::chief::chief_actions::SendOutcome send_answer = app::chief::chief_actions::Delivered{};
    std::expected<std::string, common::Error> open_answer = std::string("session ouverte");
    std::vector<std::string> seen;

    std::expected<std::string, common::Error> list(const std::optional<std::string>& project) override {
        seen.push_back("list " + project.value_or(""));
        return list_answer;
    }
    std::expected<std::string, common::Error> read(const std::string& id, std::size_t n) override {
        seen.push_back("read " + id + " " + std::to_string(n));
        return read_answer;
    }
    std::optional<bool> busy(const std::string& id) override {
        seen.push_back("busy " + id);
        if (auto it = busy_of.find(id); it != busy_of.end()) return it->second;
        return std::nullopt;
    }
    std::optional<bool> bypass(const std::string& id) override {
        seen.push_back("bypass " + id);
        if (auto it = bypass_of.find(id); it != bypass_of.end()) return it->second;
        return std::nullopt;
    }
    app::chief::chief_actions::SendOutcome send(const std::string& id, const std::string& text) override {
        seen.push_back("send " + id + " " + text);
        return send_answer;
    }
    std::expected<std::string, common::Error> open(const std::string& project, const std::string& text) override {
        seen.push_back("open " + project + " " + text);
        return open_answer;
    }
};

} // namespace chief_test
