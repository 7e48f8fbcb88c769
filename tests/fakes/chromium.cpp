// A stand-in for Chromium's DevTools pipe: reads commands on descriptor 3, answers and sends
// events on descriptor 4, NUL-framed. FAKE_CHROME_MODE picks a scenario; FAKE_CHROME_LOG, when
// set, receives one line per command: the method, a space and its compact params (then the
// sessionId after a tab when there is one).
//   cdp (default)   a small browser: contexts, targets, sessions, navigation, loads, scripts
//   big             first a 64 MiB frame, then one byte more, then "Fake.after"; then cdp
//   eof             a frame cut by the end of the stream, then exit
//   surrogate       an event whose text holds a lone surrogate escape; then cdp
//   unreadable      an unparsable Fetch.requestPaused holding its ids; then cdp
//   stall           never reads its commands
//   noreply         reads its commands, answers none
//   slow            answers each command after 300 ms
//   stderr          writes error lines on its standard error; then cdp
// "Fake.emit" {frames} sends the frames given, after its reply.
// In every mode the command "Fake.flood" {count, every} sends `count` events, every
// `every`-th of them a Fetch.requestPaused with requestId "R-{i}" on session "S-flood".
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

using nlohmann::json;

namespace {

std::string mode;
std::ofstream command_log;

void write_raw(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(4, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) std::exit(0);
        done += static_cast<std::size_t>(n);
    }
}

void send(const json& frame) { write_raw(frame.dump() + std::string(1, '\0')); }

void event(const std::string& method, json params, const std::string& session = {}) {
    json f{{"method", method}, {"params", std::move(params)}};
    if (!session.empty()) f["sessionId"] = session;
    send(f);
}

struct Target {
    std::string id, context, session, url = "about:blank", title;
};
std::map<std::string, Target> targets; // by target id
int counter = 0;

Target* by_session(const std::string& s) {
    for (auto& [id, t] : targets)
        if (t.session == s) return &t;
    return nullptr;
}

std::string host_path_title(const std::string& url) {
    auto p = url.find("://");
    return p == std::string::npos ? url : url.substr(p + 3);
}

json handle(const std::string& method, const json& params, const std::string& session, json& after) {
    if (method == "Target.createBrowserContext") return {{"browserContextId", "C-" + std::to_string(++counter)}};
    if (method == "Target.createTarget") {
        Target t;
        t.id = "T-" + std::to_string(++counter);
        t.context = params.value("browserContextId", "");
        t.session = "S-" + t.id;
        targets[t.id] = t;
        after.push_back(json{{"method", "Target.attachedToTarget"},
                             {"params",
                              {{"sessionId", t.session},
                               {"waitingForDebugger", true},
                               {"targetInfo",
                                {{"targetId", t.id}, {"type", "page"}, {"browserContextId", t.context}, {"url", t.url}}}}}});
        return {{"targetId", t.id}};
    }
    if (method == "Target.getTargetInfo") {
        auto it = targets.find(params.value("targetId", ""));
        if (it == targets.end()) return json{{"__error", "No target with given id found"}};
        return {{"targetInfo", {{"targetId", it->second.id}, {"url", it->second.url}, {"title", it->second.title}, {"type", "page"}}}};
    }
    if (method == "Target.closeTarget") {
        auto it = targets.find(params.value("targetId", ""));
        if (it == targets.end()) return json{{"__error", "No target with given id found"}};
        after.push_back(json{{"method", "Target.detachedFromTarget"}, {"params", {{"sessionId", it->second.session}}}});
        targets.erase(it);
        return {{"success", true}};
    }
    if (method == "Target.getTargets") {
        json list = json::array();
        for (auto& [id, t] : targets)
            list.push_back({{"targetId", id}, {"type", "page"}, {"browserContextId", t.context}, {"url", t.url}});
        return {{"targetInfos", list}};
    }
    if (method == "Target.disposeBrowserContext") {
        for (auto it = targets.begin(); it != targets.end();) {
            if (it->second.context == params.value("browserContextId", "")) it = targets.erase(it);
            else ++it;
        }
        return json::object();
    }
    if (method == "Page.navigate") {
        Target* t = by_session(session);
        if (!t) return json{{"__error", "Session not found"}};
        std::string url = params.value("url", "");
        if (url.find("unreachable.test") != std::string::npos) return {{"frameId", t->id}, {"errorText", "net::ERR_NAME_NOT_RESOLVED"}};
        if (url.find("/go-login") != std::string::npos) url = url.substr(0, url.find("/go-login")) + "/login";
        if (url.find("/go-away") != std::string::npos) url = "https://elsewhere.test/";
        t->url = url;
        t->title = url == "about:blank" ? "" : "Titre " + host_path_title(url);
        after.push_back(json{{"method", "Page.frameNavigated"}, {"params", {{"frame", {{"id", t->id}, {"url", url}}}}}, {"sessionId", session}});
        if (url.find("/no-load") == std::string::npos)
            after.push_back(json{{"method", "Page.loadEventFired"}, {"params", {{"timestamp", 1}}}, {"sessionId", session}});
        return {{"frameId", t->id}};
    }
    if (method == "Page.createIsolatedWorld") return {{"executionContextId", ++counter}};
    if (method == "Runtime.evaluate") {
        Target* t = by_session(session);
        std::string expr = params.value("expression", "");
        if (expr.find("innerText).slice(0, 20000)") != std::string::npos && t)
            return {{"result", {{"type", "object"}, {"value", {{"url", t->url}, {"title", t->title}, {"text", "│ bonjour"}}}}}};
        if (expr == "true") return {{"result", {{"type", "boolean"}, {"value", true}}}};
        if (!params.value("returnByValue", false)) return {{"result", {{"type", "object"}, {"objectId", "O-1"}}}};
        return {{"result", {{"type", "object"}, {"value", {{"ok", true}, {"label", "Publier"}}}}}};
    }
    if (method == "Page.captureScreenshot") return {{"data", "iVBORw0KGgo="}};
    if (method == "Fake.flood") {
        int count = params.value("count", 0), every = params.value("every", 10);
        for (int i = 1; i <= count; ++i) {
            if (every > 0 && i % every == 0)
                after.push_back(json{{"method", "Fetch.requestPaused"},
                                     {"params", {{"requestId", "R-" + std::to_string(i)}, {"frameId", "F"}, {"resourceType", "Image"},
                                                 {"request", {{"url", "https://x.test/" + std::to_string(i)}, {"method", "GET"}}}}},
                                     {"sessionId", "S-flood"}});
            else
                after.push_back(json{{"method", "Fake.noise"}, {"params", {{"i", i}}}});
        }
        return json::object();
    }
    if (method == "Fake.emit") {
        for (const auto& f : params.value("frames", json::array())) after.push_back(f);
        return json::object();
    }
    return json::object();
}

void serve() {
    std::string buf;
    char chunk[65536];
    for (;;) {
        ssize_t n = ::read(3, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        buf.append(chunk, static_cast<std::size_t>(n));
        std::size_t nul;
        while ((nul = buf.find('\0')) != std::string::npos) {
            std::string frame = buf.substr(0, nul);
            buf.erase(0, nul + 1);
            json cmd = json::parse(frame, nullptr, false);
            if (cmd.is_discarded()) continue;
            const std::string method = cmd.value("method", "");
            const std::string session = cmd.value("sessionId", "");
            const json params = cmd.value("params", json::object());
            if (command_log.is_open()) {
                command_log << method << ' ' << params.dump();
                if (!session.empty()) command_log << '\t' << session;
                command_log << '\n' << std::flush;
            }
            if (mode == "noreply") continue;
            if (mode == "slow") std::this_thread::sleep_for(std::chrono::milliseconds(300));
            json after = json::array();
            json result = handle(method, params, session, after);
            if (result.is_object() && result.contains("__error"))
                send({{"id", cmd["id"]}, {"error", {{"code", -32000}, {"message", result["__error"]}}}});
            else
                send({{"id", cmd["id"]}, {"result", result}});
            for (auto& f : after) send(f);
        }
    }
}

} // namespace

int main() {
    ::signal(SIGPIPE, SIG_IGN);
    if (const char* m = std::getenv("FAKE_CHROME_MODE")) mode = m;
    if (const char* l = std::getenv("FAKE_CHROME_LOG")) command_log.open(l, std::ios::app);
    if (mode == "big") {
        // {"method":"Fake.big","params":{"p":"xxx…"}} of exactly 64 MiB, then one byte more.
        const std::string head = R"({"method":"Fake.big","params":{"p":")", tail = R"("}})";
        const std::size_t size = 64u << 20;
        std::string frame = head + std::string(size - head.size() - tail.size(), 'x') + tail + std::string(1, '\0');
        write_raw(frame);
        frame = head + std::string(size + 1 - head.size() - tail.size(), 'y') + tail + std::string(1, '\0');
        write_raw(frame);
        event("Fake.after", json::object());
    } else if (mode == "eof") {
        write_raw(R"({"method":"Fake.partial","params":{)");
        return 0;
    } else if (mode == "surrogate") {
        write_raw(std::string(R"({"method":"Fake.text","params":{"t":"a\ud800b","pair":"\ud83d\ude00","esc":"\\ud800"}})") +
                  std::string(1, '\0'));
    } else if (mode == "unreadable") {
        write_raw(std::string(R"({"method":"Fetch.requestPaused","sessionId":"S-x","params":{"requestId":"interception-7",},})") +
                  std::string(1, '\0'));
        write_raw(std::string(R"({"method":"Fetch.requestPaused","params":{"requestId":"bad id!"},,})") + std::string(1, '\0'));
    } else if (mode == "stall") {
        for (;;) ::pause();
    } else if (mode == "stderr") {
        std::fputs("[1:1:ERROR:x.cc] No usable sandbox! one\n[2:2:FATAL:y.cc] two\nplain\n[3:3:ERROR:z]", stderr);
        std::fflush(stderr);
    }
    serve();
    return 0;
}
