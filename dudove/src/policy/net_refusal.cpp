/*
 * Reads a session one JSON line at a time, notices tool results that report a blocked network
 * connection, and gathers the host names involved. Tracker::feed drives this: a tool use leaves
 * its candidate hosts in pending_ under its id, and a later result with that id picks them up if
 * its text counts as a refusal, so lines must arrive in order. Hosts named in the refusal text are
 * added to them, and the merged list goes to the log and to hosts_. The free functions each handle
 * one kind of text, and every host they return has gone through clean_host.
 */
#include "policy/net_refusal.hpp"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "base/host.hpp"

namespace dudove::net_refusal {

using nlohmann::json;

namespace {

// Bounds the list from one command or one text. A result merges at most two such lists, 8 + 8 =
// 16, so HOSTS_PER_RESULT has room for both; raising this one alone would start cutting hosts.
constexpr std::size_t HOSTS_PER_USE = 8;
constexpr std::size_t HOSTS_PER_RESULT = 16;

// Entries must be lower case, because is_refusal searches a lowered copy of the text. Finding one
// of them anywhere in the text is enough.
constexpr std::string_view MARKERS[] = {
    "connect tunnel failed", "tunnel connection failed: 403", "tunneling socket could not be established, statuscode=403",
    "x-deny-reason", "host_not_allowed", "user denied", "blocked by network allowlist", "connection blocked by network",
    "proxy connect aborted"};

// Compared with the last label of a lowered name, so entries are lower case and have no dot. This
// keeps a word such as "main.py" from passing as a host.
constexpr std::string_view FILE_EXTENSIONS[] = {
    "md",  "txt", "json", "jsonl", "js",   "mjs",  "cjs", "ts",   "tsx",  "py",  "sh",  "rs",  "go",
    "rb",  "pl",  "php",  "html",  "htm",  "css",  "csv", "tsv",  "log",  "xml", "yaml", "yml", "toml",
    "lock", "ini", "cfg", "conf",  "png",  "jpg",  "jpeg", "gif", "webp", "svg", "mp4", "mov", "webm",
    "mkv", "avi", "mp3",  "wav",   "ogg",  "pdf",  "zip", "tar",  "gz",   "tgz", "bin", "out", "tmp"};

// Splits at Unicode white space and at the given ASCII separators.
std::vector<std::string> words(std::string_view text, std::string_view separators) {
    std::vector<std::string> out;
    std::string word;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t start = pos;
        char32_t c = common::text::next_scalar(text, pos);
        // The c < 0x80 test must come before the narrowing cast: U+0122 would otherwise shrink to
        // 0x22 and be taken for a double quote.
        bool cut = common::text::is_white_space(c) || (c < 0x80 && separators.find(static_cast<char>(c)) != std::string_view::npos);
        if (cut) {
            // Runs of separators give no empty words. The clear() is needed because a moved-from
            // string has unspecified content.
            if (!word.empty()) out.push_back(std::move(word));
            word.clear();
        } else {
            word.append(text.substr(start, pos - start));
        }
    }
    if (!word.empty()) out.push_back(std::move(word));
    return out;
}

bool host_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':';
}

// Expects text and marker already in lower case. After each occurrence it takes the longest run of
// host characters, colon included so that a port stays attached, and leaves clean_host to drop the
// port or reject the run.
void hosts_after(std::string_view lower, std::string_view marker, std::vector<std::string>& out) {
    for (auto at = lower.find(marker); at != std::string_view::npos; at = lower.find(marker, at + 1)) {
        std::size_t begin = at + marker.size(), end = begin;
        while (end < lower.size() && host_char(lower[end])) ++end;
        if (auto host = clean_host(lower.substr(begin, end - begin))) push(out, *host, HOSTS_PER_USE);
    }
}

// The returned pointer refers into line, so it is valid only while that JSON value lives. Null
// means there is no message object or its content is not an array, as with plain string content.
const json* blocks_of(const json& line) {
    auto message = line.find("message");
    if (message == line.end() || !message->is_object()) return nullptr;
    auto content = message->find("content");
    return content != message->end() && content->is_array() ? &*content : nullptr;
}

std::string joined(const std::vector<std::string>& hosts) {
    std::string out;
    for (const auto& h : hosts) out += (out.empty() ? "" : ",") + h;
    return out;
}

} // namespace

// Keeps first-seen order and silently drops duplicates and whatever comes after the limit is
// reached.
void push(std::vector<std::string>& list, std::string host, std::size_t limit) {
    if (list.size() >= limit || std::find(list.begin(), list.end(), host) != list.end()) return;
    list.push_back(std::move(host));
}

std::string result_text(const json& content) {
    if (content.is_string()) return content.get<std::string>();
    if (!content.is_array()) return {};
    std::string out;
    // A flag rather than out.empty(), so that an empty first text still gets its separator: "" and
    // "a" give "\na".
    bool first = true;
    for (const json& element : content) {
        if (!element.is_object()) continue;
        auto text = element.find("text");
        if (text == element.end() || !text->is_string()) continue;
        if (!first) out += "\n";
        out += text->get_ref<const std::string&>();
        first = false;
    }
    return out;
}

bool is_refusal(std::string_view text) {
    std::string lower = common::text::ascii_lower(text);
    return std::any_of(std::begin(MARKERS), std::end(MARKERS),
                       [&](std::string_view m) { return lower.find(m) != std::string::npos; });
}

std::vector<std::string> text_hosts(std::string_view text) {
    std::vector<std::string> out;
    // Taken by value because the "host=" prefix is erased in place. An equals sign is not a
    // separator here, which keeps "host=api.example.com" in one word.
    for (std::string word : words(text, "\"'(),;<>")) {
        if (word.find("://") == std::string::npos && !word.starts_with("host=")) continue;
        while (word.starts_with("host=")) word.erase(0, 5);
        if (auto host = clean_host(word)) push(out, *host, HOSTS_PER_USE);
    }
    std::string lower = common::text::ascii_lower(text);
    // The word loop misses these forms. In host='api.example.com' the quote splits the word,
    // leaving a bare "host=" and a name without "://". The same limit and duplicate check cover
    // all passes, since they share out.
    hosts_after(lower, "could not resolve host: ", out);
    hosts_after(lower, "host='", out);
    hosts_after(lower, "host=\"", out);
    return out;
}

std::vector<std::string> command_hosts(std::string_view command) {
    std::vector<std::string> out;
    for (const auto& word : words(command, "\"'`&(),;<=>{|}")) {
        if (word.find("://") == std::string::npos) continue;
        if (auto host = clean_host(word)) push(out, *host, HOSTS_PER_USE);
    }
    return out;
}

std::vector<std::string> blocage_hosts(std::string_view text) {
    // Longer forms come first because the search stops at the first match. With "hôte" ahead of
    // "hôtes", the line "hôtes: ..." would leave "s: ..." and fail the colon test.
    static constexpr std::string_view WORDS[] = {"hôtes", "hôte", "hotes", "hote", "hosts", "host"};
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto nl = text.find('\n', start);
        std::string_view raw = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        // Going one past the end stops the loop, while start == text.size() still handles an empty
        // last line.
        start = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
        if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
        std::string line(common::text::trim(raw));
        std::string cleaned;
        // Removes Markdown bold marks and backticks. "- **Hôtes :** api.example.com,
        // cdn.example.org" becomes "- Hôtes : api.example.com, cdn.example.org", and both names
        // are then read after the colon.
        for (std::size_t i = 0; i < line.size(); ++i) {
            if (line.compare(i, 2, "**") == 0) {
                ++i;
                continue;
            }
            if (line[i] != '`') cleaned += line[i];
        }
        std::size_t skip = 0;
        while (skip < cleaned.size() && (cleaned[skip] == ' ' || cleaned[skip] == '#' || cleaned[skip] == '-' || cleaned[skip] == '>')) ++skip;
        std::string lower = common::text::to_lower(std::string_view(cleaned).substr(skip));
        std::string_view rest;
        bool matched = false;
        for (auto w : WORDS) {
            if (lower.starts_with(w)) {
                rest = std::string_view(lower).substr(w.size());
                matched = true;
                break;
            }
        }
        if (!matched) continue;
        rest = common::text::trim(rest);
        // The colon may follow white space but nothing else, so a sentence that merely begins with
        // "host" is skipped.
        if (rest.empty() || rest.front() != ':') continue;
        for (const auto& piece : words(rest.substr(1), ",;"))
            if (auto host = clean_host(piece)) push(out, *host, HOSTS_PER_USE);
    }
    return out;
}

std::optional<std::string> clean_host(std::string_view text) {
    std::string_view s = common::text::trim(text);
    auto strip = [](char c) { return std::string_view("\"'`(),.;<>[]").find(c) != std::string_view::npos; };
    while (!s.empty() && strip(s.front())) s.remove_prefix(1);
    while (!s.empty() && strip(s.back())) s.remove_suffix(1);
    std::string host = common::text::ascii_lower(s);
    if (auto scheme = host.find("://"); scheme != std::string::npos) host.erase(0, scheme + 3);
    if (auto cut = host.find_first_of("#/?"); cut != std::string::npos) host.erase(cut);
    if (auto at = host.rfind('@'); at != std::string::npos) host.erase(0, at + 1);
    // Only a single colon followed by digits counts as a port; text with several colons is left
    // whole.
    if (auto colon = host.rfind(':'); colon != std::string::npos && colon + 1 < host.size() &&
                                      host.find(':') == colon &&
                                      std::all_of(host.begin() + colon + 1, host.end(), [](char c) { return c >= '0' && c <= '9'; }))
        host.erase(colon);
    while (!host.empty() && host.back() == '.') host.pop_back();
    auto dot = host.rfind('.');
    if (dot == std::string::npos) return std::nullopt;
    std::string_view last = std::string_view(host).substr(dot + 1);
    // Requiring at least two letters in the last label turns away numeric IPv4 addresses such as
    // 10.0.0.12.
    if (last.size() < 2 || !std::all_of(last.begin(), last.end(), [](char c) { return c >= 'a' && c <= 'z'; }))
        return std::nullopt;
    if (std::find(std::begin(FILE_EXTENSIONS), std::end(FILE_EXTENSIONS), last) != std::end(FILE_EXTENSIONS))
        return std::nullopt;
    if (!base::host::public_name_ok(host)) return std::nullopt;
    return host;
}

void Tracker::feed(std::string_view line) {
    auto parsed = common::json::parse(line);
    if (!parsed || !parsed->is_object()) return;
    const json* blocks = blocks_of(*parsed);
    auto type = parsed->find("type");
    if (!blocks || type == parsed->end() || !type->is_string()) return;
    const auto& kind = type->get_ref<const std::string&>();
    if (kind == "assistant") {
        for (const json& block : *blocks) {
            // The object check comes first because value() throws on other JSON types. A missing
            // type gives null, which differs from "tool_use".
            if (!block.is_object() || block.value("type", json()) != "tool_use") continue;
            auto id = block.find("id");
            if (id == block.end() || !id->is_string()) continue;
            std::vector<std::string> candidates;
            auto input = block.find("input");
            if (input == block.end() || !input->is_object()) continue;
            auto command = input->find("command");
            auto url = input->find("url");
            if (command != input->end() && command->is_string()) {
                candidates = command_hosts(command->get_ref<const std::string&>());
            } else if (url != input->end() && url->is_string()) {
                if (auto host = clean_host(url->get_ref<const std::string&>())) candidates.push_back(*host);
            } else {
                continue;
            }
            // Once pending_ is full, further uses are not remembered, and their refusals can name
            // only hosts found in the result text.
            if (!candidates.empty() && pending_.size() < MAX_PENDING) pending_[id->get<std::string>()] = std::move(candidates);
        }
    } else if (kind == "user") {
        for (const json& block : *blocks) {
            if (!block.is_object() || block.value("type", json()) != "tool_result") continue;
            auto content = block.find("content");
            std::string text = content == block.end() ? std::string() : result_text(*content);
            if (!is_refusal(text)) continue;
            // Counted even when no host can be found.
            ++refusals_;
            std::vector<std::string> hosts;
            auto id = block.find("tool_use_id");
            if (id != block.end() && id->is_string()) {
                auto found = pending_.find(id->get_ref<const std::string&>());
                // Copied, not moved, so the entry stays intact for another result with the same
                // id.
                if (found != pending_.end()) hosts = found->second;
            }
            for (auto& host : text_hosts(text)) push(hosts, std::move(host), HOSTS_PER_RESULT);
            common::log::info("atelier : refus réseau signalé dans un résultat d'outil (information, jamais ajouté)",
                              {{"hosts", joined(hosts)}});
            // Moves the strings out, so it has to follow the log call that reads them. Repeats
            // across results collapse here.
            for (auto& host : hosts) push(hosts_, std::move(host), MAX_HOSTS);
        }
    }
}

} // namespace dudove::net_refusal
