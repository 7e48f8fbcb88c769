#include "headless/headless.hpp"

#include <thread>

#include "common/json.hpp"

namespace app::headless {

using json = nlohmann::ordered_json;

void Shell::write_line(const std::string& line) {
    std::lock_guard lock(out_mu_);
    std::fwrite(line.data(), 1, line.size(), out_);
    std::fputc('\n', out_);
    std::fflush(out_);
}

void Shell::send(shell::Call call, json id) {
    {
        std::lock_guard lock(mu_);
        ++in_flight_;
    }
    host_->call(std::move(call), [this, id = std::move(id)](shell::Reply reply) {
        // The value is spliced in as the core wrote it: its key order is part of the reply.
        std::string line = "{\"id\":" + common::json::compact(id);
        if (reply) line += ",\"ok\":" + *reply + "}";
        else line += ",\"err\":" + common::json::compact(json(reply.error())) + "}";
        write_line(line);
        {
            std::lock_guard lock(mu_);
            --in_flight_;
        }
        cv_.notify_all();
    });
}

void Shell::control(const json& line) {
    const std::string what = common::json::text_at(line, "ctl");
    if (what == "pick") {
        Answer answer;
        if (line.contains("close") && line["close"] == true) answer.closed = true;
        else if (auto it = line.find("paths"); it != line.end() && it->is_array()) {
            answer.paths.emplace();
            for (const auto& p : *it)
                if (p.is_string()) answer.paths->push_back(p.get<std::string>());
        }
        {
            std::lock_guard lock(mu_);
            answers_.push_back(std::move(answer));
        }
        cv_.notify_all();
    } else if (what == "window") {
        if (auto it = line.find("destroy"); it != line.end() && it->is_string()) {
            (void)destroy_window(it->get<std::string>());
            return;
        }
        std::lock_guard lock(mu_);
        if (auto it = line.find("delay_ms"); it != line.end() && it->is_number_unsigned())
            build_delay_ = std::chrono::milliseconds(it->get<std::uint64_t>());
        if (auto it = line.find("fail"); it != line.end() && it->is_string()) build_failure_ = it->get<std::string>();
    } else if (what == "drop") {
        shell::Dropped drop;
        if (auto it = line.find("paths"); it != line.end() && it->is_array())
            for (const auto& p : *it)
                if (p.is_string()) drop.paths.push_back(p.get<std::string>());
        std::string label = common::json::text_at(line, "window");
        host_->window_event(label.empty() ? "main" : label, std::move(drop));
    } else if (what == "loaded") {
        // The window's page reloaded: what the one before had asked for is the core's to end.
        std::string label = common::json::text_at(line, "window");
        host_->window_event(label.empty() ? "main" : label, shell::Loaded{});
    } else if (what == "shortcut") {
        host_->shortcut(!(line.contains("pressed") && line["pressed"] == false));
    } else {
        write_line(R"({"err":"appcore: unknown control line"})");
    }
}

void Shell::close_pickers() {
    {
        std::lock_guard lock(mu_);
        pickers_closed_ = true;
    }
    cv_.notify_all();
}

void Shell::wait_replies() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return in_flight_ == 0; });
}

int Shell::run(shell::Host& host) {
    host_ = &host;
    {
        std::lock_guard lock(mu_);
        windows_.insert("main");
    }
    host.setup();
    if (once_) {
        close_pickers(); // nobody will answer them
        send(std::move(*once_), 1);
        wait_replies();
        std::this_thread::sleep_for(linger_);
    } else {
        for (std::string text; std::getline(in_, text);) {
            if (text.empty()) continue;
            auto line = common::json::parse_ordered(text);
            if (!line || !line->is_object()) {
                write_line(R"({"err":"appcore: a line is not a JSON object"})");
                continue;
            }
            if (line->contains("ctl")) {
                if (common::json::text_at(*line, "ctl") == "exit") break;
                control(*line);
                continue;
            }
            shell::Call call;
            call.cmd = common::json::text_at(*line, "cmd");
            if (auto it = line->find("bytes"); it != line->end()) call.payload = shell::Bytes{common::json::text_at(*line, "bytes")};
            else if (auto args = line->find("args"); args != line->end()) call.payload = *args;
            if (auto w = common::json::text_at(*line, "window"); !w.empty()) call.window = w;
            send(std::move(call), line->contains("id") ? (*line)["id"] : json());
        }
    }
    close_pickers();
    {
        std::lock_guard lock(mu_);
        exiting_ = true;
    }
    cv_.notify_all();
    // The core answers what is still running as it stops; waiting first could wait on a model.
    host.exiting();
    wait_replies();
    return 0;
}

std::expected<void, std::string> Shell::emit(std::string_view event, std::string_view to, std::string payload) {
    std::string line = "{\"event\":";
    line.reserve(line.size() + event.size() + to.size() + payload.size() + 24);
    common::json::append_string(line, event);
    line += ",\"to\":";
    common::json::append_string(line, to);
    line += ",\"payload\":";
    line += payload;
    line += '}';
    write_line(line);
    return {};
}

std::expected<void, std::string> Shell::notify(std::string_view title, std::string_view body) {
    write_line("{\"system_notification\":" + common::json::compact(json{{"title", title}, {"body", body}}) + "}");
    return {};
}

bool Shell::window_exists(std::string_view label) {
    std::lock_guard lock(mu_);
    return windows_.contains(label);
}

std::expected<void, std::string> Shell::build_window(const shell::WindowSpec& spec) {
    std::unique_lock lock(mu_);
    if (exiting_) return std::unexpected(std::string("the event loop has ended"));
    // The build takes its time unlocked for everything else, as a real window system's does.
    cv_.wait_for(lock, build_delay_, [&] { return exiting_; });
    if (build_failure_) {
        std::string failure = std::move(*build_failure_);
        build_failure_.reset();
        return std::unexpected(std::move(failure));
    }
    if (!windows_.insert(spec.label).second)
        return std::unexpected("a window labelled " + spec.label + " already exists");
    return {};
}

std::expected<void, std::string> Shell::focus_window(std::string_view label) {
    std::lock_guard lock(mu_);
    if (!windows_.contains(label)) return std::unexpected("no window labelled " + std::string(label));
    return {};
}

std::expected<void, std::string> Shell::destroy_window(std::string_view label) {
    {
        std::lock_guard lock(mu_);
        auto it = windows_.find(label);
        if (it == windows_.end()) return std::unexpected("no window labelled " + std::string(label));
        windows_.erase(it);
    }
    host_->window_event(std::string(label), shell::Destroyed{});
    return {};
}

std::expected<std::optional<std::vector<std::string>>, std::string> Shell::pick(shell::Pick) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return pickers_closed_ || !answers_.empty(); });
    if (answers_.empty()) return std::unexpected(std::string("receiving on a closed channel"));
    Answer answer = std::move(answers_.front());
    answers_.pop_front();
    if (answer.closed) return std::unexpected(std::string("receiving on a closed channel"));
    return answer.paths;
}

std::expected<void, std::string> Shell::register_shortcut(std::string_view) { return {}; }

std::expected<bool, std::string> Shell::hold_activity(std::uint64_t, std::string_view) { return false; }

} // namespace app::headless
