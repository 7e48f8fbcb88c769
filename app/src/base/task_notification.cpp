/*
 * Decides whether a conversation line typed "user" is really a task notification, and cuts the
 * tagged fields out of its text. An "origin" entry settles the question when the line has one;
 * without it, only a transcript line of an old or unknown version may be judged by its text. A set
 * of keys already seen, shared by the process and guarded by a mutex, keeps repeats out of the
 * debug log.
 */
#include "base/task_notification.hpp"

#include <cctype>
#include <mutex>
#include <set>
#include <vector>

#include "base/log.hpp"
#include "common/text.hpp"

namespace app::task_notification {

namespace {

// Bounds the set below: once it holds 4096 keys it is emptied before the next insert, so a
// notification logged earlier may be logged again.
constexpr std::size_t MAX_LOGGED = 4096;
std::mutex logged_mu;
std::set<std::string, std::less<>> logged;

// Takes the first opening tag and the first closing tag after it, and trims what lies between. A
// missing tag gives an empty string, just as an empty element does.
std::string between(std::string_view text, std::string_view tag) {
    const std::string open = "<" + std::string(tag) + ">", close = "</" + std::string(tag) + ">";
    const auto start = text.find(open);
    if (start == std::string_view::npos) return {};
    const auto from = start + open.size();
    const auto end = text.find(close, from);
    if (end == std::string_view::npos) return {};
    return std::string(common::text::trim(text.substr(from, end - from)));
}

std::string message_text(const nlohmann::json& line) {
    auto m = line.find("message");
    if (m == line.end() || !m->is_object()) return {};
    auto c = m->find("content");
    if (c == m->end()) return {};
    if (c->is_string()) return c->get<std::string>();
    if (!c->is_array()) return {};
    // The first item of type "text" decides: if its text is missing or not a string the result is
    // empty, and later items are not tried.
    for (const auto& item : *c) {
        if (!item.is_object()) continue;
        auto t = item.find("type");
        if (t == item.end() || !t->is_string() || *t != "text") continue;
        auto text = item.find("text");
        return text != item.end() && text->is_string() ? text->get<std::string>() : std::string();
    }
    return {};
}

} // namespace

bool text_fallback_allowed(const nlohmann::json& line) {
    auto v = line.find("version");
    if (v == line.end() || !v->is_string()) return true;
    std::vector<std::uint64_t> runs;
    const std::string& text = v->get_ref<const std::string&>();
    // Collects the first three runs of digits, whatever separates them: "2.1.156-beta" gives 2, 1,
    // 156 and allows the fallback, "2.2.0" does not. A missing version, fewer than three runs or a
    // number too big for 64 bits counts as old.
    for (std::size_t i = 0; i < text.size() && runs.size() < 3;) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) {
            ++i;
            continue;
        }
        std::uint64_t n = 0;
        for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
            const std::uint64_t d = static_cast<std::uint64_t>(text[i] - '0');
            if (n > (UINT64_MAX - d) / 10) return true;
            n = n * 10 + d;
        }
        runs.push_back(n);
    }
    if (runs.size() < 3) return true;
    return runs[0] < 2 || (runs[0] == 2 && runs[1] == 0) || (runs[0] == 2 && runs[1] == 1 && runs[2] < 157);
}

TaskNotification parse_fields(std::string_view text) {
    return {between(text, "task-id"), between(text, "status"), between(text, "summary"), {}, std::string(text)};
}

bool is_task_notification(const nlohmann::json& line, Source source, std::string_view site) {
    if (!line.is_object()) return false;
    auto type = line.find("type");
    if (type == line.end() || !type->is_string() || *type != "user") return false;
    const std::string text = message_text(line);
    if (auto origin = line.find("origin"); origin != line.end()) {
        if (!origin->is_object()) return false;
        auto kind = origin->find("kind");
        if (kind == origin->end() || !kind->is_string() || *kind != "task-notification") return false;
    } else {
        if (source == Source::Live || !text_fallback_allowed(line)) return false;
        // The marker must be the first thing after leading white space, so a message that merely
        // quotes it further on is not taken for a notification.
        std::size_t pos = 0;
        while (pos < text.size()) {
            std::size_t next = pos;
            if (!common::text::is_white_space(common::text::next_scalar(text, next))) break;
            pos = next;
        }
        if (!std::string_view(text).substr(pos).starts_with("<task-notification>")) return false;
    }
    TaskNotification n = parse_fields(text);
    if (auto origin = line.find("origin"); origin != line.end() && origin->is_object())
        if (auto sub = origin->find("subkind"); sub != origin->end() && sub->is_string()) n.subkind = sub->get<std::string>();
    const std::string key = std::string(site) + "|" + n.task_id + "|" + n.status + "|" + n.subkind;
    bool fresh;
    {
        std::lock_guard lock(logged_mu);
        if (logged.size() >= MAX_LOGGED) logged.clear();
        fresh = logged.insert(key).second;
    }
    if (fresh)
        log::debug("kestrune::conversations", "task-notification classée (pas un message du propriétaire)",
                   {{"site", site}, {"source", source == Source::Live ? "Live" : "Transcript"}, {"task_id", n.task_id},
                    {"status", n.status}, {"subkind", n.subkind}});
    return true;
}

} // namespace app::task_notification
