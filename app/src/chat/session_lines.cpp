/*
 * Turns the lines a session process writes into edges, the events that report what changed.
 * Inner::ingest is the entry: it picks a branch by stream and line type, mostly with cheap text
 * searches before it reads parsed JSON, and passes usage, result and assistant lines to other
 * Inner methods. Those keep the running model, window and token counts, while open tools, pending
 * permissions, the phase and context_tokens are only read on that path and changes to them are
 * reported as edges. For a result line the order is fixed: window first, then context size, then
 * the end of the turn. The free functions prepare text for permission cards and compare model
 * names.
 */
#include "chat/session_state.hpp"

#include <string.h>

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>

#include "agents_tools/agents_tools.hpp"
#include "base/log.hpp"
#include "base/task_notification.hpp"
#include "chat/session_lines.hpp"
#include "common/json.hpp"
#include "common/text.hpp"

namespace app::session_state {

namespace {

using Json = nlohmann::json;
namespace jv = common::json_view;
using common::json_view::Element;
// The least gap between two paced Usage edges and, on a separate clock, between two paced
// OutputTokens edges. A changed window and the end of a turn do not wait for it.
constexpr std::int64_t PACE_MS = 500;
// Taken as the window for a grok model when a result line names no window of its own.
constexpr std::uint64_t GROK_WINDOW = 500'000;

std::optional<std::uint64_t> unsigned_at(Value obj, std::string_view key) { return jv::unsigned_integer(obj[key]); }

// A missing key or a value that is not a boolean counts as false.
bool is_true(Value v) { return jv::boolean(v) == true; }

// A folder the tool runs in decides what runs as much as its command: shown beside it.
std::optional<std::string> digest_of(Value input) {
    const auto cwd = jv::string(input["cwd"]);
    // The first key present wins, so an input with both "command" and "path" shows the command.
    // Only this value is clipped; the folder is added whole after it.
    for (std::string_view key : {"command", "file_path", "pattern", "prompt", "query", "url", "path"})
        if (auto s = jv::string(input[key])) return clip(*s, 120) + (cwd ? "\ncwd: " + std::string(*cwd) : "");
    if (cwd) return "cwd: " + std::string(*cwd);
    return std::nullopt;
}

// The text as it is, line breaks and tabs kept; a character that would hide or reorder what is
// shown (a control, an invisible or bidirectional mark) is named instead.
std::string shown_whole(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        // next_scalar moves pos past one character, so the bytes from here to pos are that
        // character as it was written and can be copied unchanged.
        const std::size_t here = pos;
        const char32_t c = common::text::next_scalar(text, pos);
        // Newline and tab pass, but a carriage return does not. An escape character between "a"
        // and "b" comes out as "a⟨U+001B⟩b", so the reader sees that something stands there.
        const bool hidden = (c < 0x20 && c != '\n' && c != '\t') || (c >= 0x7f && c <= 0x9f) ||
                            common::text::is_invisible(c) || common::text::is_bidi_control(c);
        if (hidden) out += fmt::format("⟨U+{:04X}⟩", static_cast<std::uint32_t>(c));
        else out.append(text.substr(here, pos - here));
    }
    return out;
}

// Claude Code's own tools, whose input the card reads by the keys below. Any other tool (an MCP
// server's, whose arguments nobody here knows) shows every argument it is given.
bool claude_own_tool(std::string_view name) {
    static constexpr std::array<std::string_view, 16> OWN{"Bash",      "BashOutput", "KillShell", "Read",
                                                          "Write",     "Edit",       "MultiEdit", "NotebookEdit",
                                                          "Glob",      "Grep",       "LS",        "WebFetch",
                                                          "WebSearch", "Task",       "Agent",     "Skill"};
    return std::find(OWN.begin(), OWN.end(), name) != OWN.end();
}

// Every argument, "key: value" a line in the order given, each value whole (a text as it is, any
// other value as compact JSON).
std::optional<std::string> every_argument(Value input) {
    // Input that is not an object has no arguments to list and gives nullopt, as does an empty
    // object further down.
    simdjson::dom::object fields;
    if (input.get(fields) != simdjson::SUCCESS) return std::nullopt;
    std::string out;
    for (auto field : fields) {
        if (!out.empty()) out += '\n';
        // Keys go through shown_whole too, since the caller of an unknown tool chooses them as
        // freely as the values.
        out.append(shown_whole(field.key)).append(": ");
        if (auto s = jv::string(Value(Element(field.value)))) out += shown_whole(*s);
        else out += shown_whole(simdjson::minify(field.value));
    }
    if (out.empty()) return std::nullopt;
    return out;
}

// What decides what an allowed tool runs, whole: its command or path first, then the folder it runs
// in and the other places it names. A card that cut it would let an unseen tail run.
std::optional<std::string> decisive_input(std::string_view tool, Value input) {
    // Stays empty for a tool not in the own list, and for an own tool whose input has none of the
    // lead keys. Both then fall through to every_argument, so a card never shows just a guess at
    // what matters.
    std::optional<std::string_view> lead;
    std::string_view lead_key;
    if (claude_own_tool(tool))
        for (std::string_view key : {"command", "file_path", "notebook_path", "pattern", "prompt", "query", "url", "path"})
            if (auto s = jv::string(input[key])) {
                lead = *s;
                lead_key = key;
                break;
            }
    if (!lead) return every_argument(input);
    std::string out = shown_whole(*lead);
    for (std::string_view key : {"cwd", "path", "glob", "url"}) {
        // Without this skip the lead would be shown twice. A Grep with pattern "x" and path "src"
        // gives "x" and then "path: src", while an LS with only a path gives that path once.
        if (key == lead_key) continue;
        if (auto s = jv::string(input[key])) out.append("\n").append(key).append(": ").append(shown_whole(*s));
    }
    return out;
}

// The name of one of the session server's own tools, as Claude Code calls it; empty for any other.
std::string_view kestrune_tool(std::string_view tool) {
    // A name that is exactly the prefix also gives an empty result, the same as no match, so
    // callers need just one test.
    constexpr std::string_view PREFIX = "mcp__kestrune__";
    return tool.starts_with(PREFIX) ? tool.substr(PREFIX.size()) : std::string_view();
}

bool owner_level_tool(std::string_view tool) {
    // A name outside the session server's prefix, or one the table does not list, is not owner
    // level.
    const auto name = kestrune_tool(tool);
    if (name.empty()) return false;
    for (const auto& e : agents_tools::table())
        if (e.name == name) return e.owner_level;
    return false;
}

// What the owner's decision answers, in the card's words: accept, always included, or refuse.
std::string decision_answer(Value input) {
    // Acceptance has to be stated: a missing or non-boolean "accept" reads as refuse, and "always"
    // counts only beside a true "accept".
    if (jv::boolean(input["accept"]) != true) return "refuse";
    return jv::boolean(input["always"]) == true ? "accept, and always allow" : "accept";
}

std::string ascii_trim_lower(std::string_view s) { return common::text::ascii_lower(common::text::trim(s)); }

} // namespace

// ---- Helpers ---------------------------------------------------------------------------------

bool alias_of(std::string_view short_name, std::string_view long_name) {
    // The short name must be a single piece, so one with a dash never matches, not even itself.
    // "opus" is an alias of "claude-opus-4" because it equals one whole piece; "opu" is not. Case
    // matters here, so callers lower both names first.
    if (short_name.empty() || contains(short_name, "-")) return false;
    if (long_name == short_name) return true;
    for (auto piece : common::text::split(long_name, '-'))
        if (piece == short_name) return true;
    return false;
}

// Names match when they are equal or one is an alias of the other, after trimming, lowering and
// dropping a bracketed suffix. Whether a suffix is present must agree, but its text is not
// compared: "opus[1m]" matches "claude-opus-4[1m]" and does not match plain "opus".
bool same_model(std::string_view a, std::string_view b) {
    auto base = [](std::string_view s, bool& bracket) {
        s = common::text::trim(s);
        const auto open = s.find('[');
        bracket = open != std::string_view::npos;
        if (bracket) s = common::text::trim(s.substr(0, open));
        return common::text::ascii_lower(s);
    };
    bool ba = false, bb = false;
    const std::string x = base(a, ba), y = base(b, bb);
    if (ba != bb) return false;
    if (x == y) return true;
    // Either argument may be the short form, so both directions are tried.
    return alias_of(x, y) || alias_of(y, x);
}

bool is_type(std::string_view line, std::string_view type) { return Line(line).type() == type; }

// Reads the number after the first occurrence of the key by plain byte search, with no JSON parse.
// The key must carry its quotes: with them "input_tokens" cannot match inside
// "cache_read_input_tokens". An absent key, a value that does not start with a digit and an
// overflowing number all give 0, so callers cannot tell these from a real zero.
std::uint64_t extract_u64(std::string_view line, std::string_view quoted_key) {
    const void* found = ::memmem(line.data(), line.size(), quoted_key.data(), quoted_key.size());
    if (!found) return 0;
    auto at = static_cast<std::size_t>(static_cast<const char*>(found) - line.data()) + quoted_key.size();
    while (at < line.size() && (line[at] == ':' || line[at] == ' ')) ++at;
    std::uint64_t n = 0;
    bool any = false;
    for (; at < line.size() && line[at] >= '0' && line[at] <= '9'; ++at) {
        const std::uint64_t d = static_cast<std::uint64_t>(line[at] - '0');
        // Checked before the multiplication, since unsigned arithmetic would wrap silently. With n
        // at 1844674407370955161 a final digit 5 still fits exactly, while a 6 lowers the bound to
        // 1844674407370955160 and the result is 0.
        if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return 0;
        n = n * 10 + d;
        any = true;
    }
    return any ? n : 0;
}

// Folds each run of white space, line breaks included, into one space and drops it at both ends
// before cutting. "  a\n b " becomes "a b", so blanks do not use up the limit n.
std::string clip(std::string_view text, std::size_t n) {
    std::string words;
    std::size_t pos = 0, start = std::string_view::npos;
    // Appends the word that began at start and ends just before end, then marks that no word is
    // open. With no open word it does nothing, which is what makes repeated white space collapse.
    auto flush = [&](std::size_t end) {
        if (start == std::string_view::npos) return;
        if (!words.empty()) words += ' ';
        words.append(text.substr(start, end - start));
        start = std::string_view::npos;
    };
    while (pos < text.size()) {
        const std::size_t here = pos;
        if (common::text::is_white_space(common::text::next_scalar(text, pos))) flush(here);
        else if (start == std::string_view::npos) start = here;
    }
    // The last word has no white space after it to close it.
    flush(text.size());
    return common::text::cut_then(words, n, "…");
}

std::string tail(std::string_view text) { return std::string(common::text::last_scalars(text, 2000)); }

std::optional<std::string> digest(const Json& input) {
    // Goes through text because digest_of reads a simdjson view. The document has to live until
    // digest_of returns; the result owns its characters and does not point into it.
    const jv::Document doc(common::json::compact(input));
    return digest_of(doc.root());
}

// The item has three layers, tested in order: reading it failed, nothing is held, or there is a
// value. Each test is what makes the next dereference valid. The answer is appended in every case,
// even when the item itself cannot be shown.
std::string owner_decision_text(const PendingItem& item, std::string_view answer) {
    auto shown_value = [](const Json& v) { return shown_whole(v.is_string() ? v.get_ref<const std::string&>() : common::json::compact(v)); };
    std::string out;
    if (!item) {
        out = "The item it decides could not be read: " + shown_whole(item.error().text);
    } else if (!*item) {
        out = "No daemon holds the item it decides now.";
    } else if (!(*item)->is_object()) {
        out = "It decides: " + shown_value(**item);
    } else {
        // Its id is on the card already; whether the daemon would take "always" and when it gives up
        // waiting are no part of what it is.
        out = "It decides:";
        for (const auto& [key, value] : (*item)->items())
            if (key != "id" && key != "always_offered" && key != "expires_ms")
                out.append("\n").append(shown_whole(key)).append(": ").append(shown_value(value));
    }
    out.append("\nAnswer: ").append(answer);
    return out;
}

std::optional<std::string> synthetic_text(std::string_view line) { return synthetic_text(ParsedLine(line)); }

std::optional<std::string> synthetic_text(const ParsedLine& parsed) {
    if (parsed.doc.error()) return std::nullopt;
    std::string out;
    // Tracked apart from out.empty(), because an empty first text block still needs a separator
    // after it.
    bool first = true;
    simdjson::dom::array content;
    if (parsed.root["message"]["content"].get(content) == simdjson::SUCCESS)
        for (Value item : content)
            if (jv::string(item["type"]) == "text")
                if (auto t = jv::string(item["text"])) {
                    if (!first) out += '\n';
                    out += *t;
                    first = false;
                }
    // Blank text counts as none, which lets a caller fall back to the raw line.
    if (common::text::trim(out).empty()) return std::nullopt;
    return out;
}

bool model_is_grok(std::string_view model) { return ascii_trim_lower(model).starts_with("grok"); }

// ---- Inner -----------------------------------------------------------------------------------

bool Inner::turn_in_flight(std::int64_t now) const {
    if (!turn_open) return false;
    if (!block) {
        if (!open_tools.empty() || !pending_permissions.empty()) return true;
        return now - last_output_ms < HUNG_MS;
    }
    if (block->context_full) return false;
    return !open_tools.empty();
}

// Drops what belongs to one turn. Token counts, the session id and the last text stay;
// start_conversation clears those itself.
void Inner::end_turn() {
    open_tools.clear();
    phase.reset();
    turn_open = false;
    block.reset();
    turn_source.reset();
}

void Inner::start_conversation(std::optional<std::string> id) {
    // fetch_add returns the number and advances the counter in one step, so two conversations do
    // not take the same number.
    conversation = conversations.fetch_add(1);
    session_id = std::move(id);
    context_window.reset();
    context_tokens.reset();
    numerator.reset();
    warned_numerator.reset();
    window_learned = assistant_usage_seen = result_seen = false;
    last_text_preview.reset();
    last_text_tail.reset();
    // end_of_turn falls back on this list, so names left here would be reported as denials in the
    // new conversation.
    denied_tools.clear();
    end_turn();
    output_tokens = output_base = output_current = output_emitted = 0;
    output_emit_ms = 0;
}

// The first id names the conversation already running and keeps its state. A different id later
// starts a new one and resets the counts; the same id changes nothing. Returns whether the id was
// new.
bool Inner::name_conversation(std::string_view id) {
    if (!session_id) {
        session_id = std::string(id);
        return true;
    }
    if (*session_id == id) return false;
    start_conversation(std::string(id));
    return true;
}

// Compares with the stored phase but does not set it, so a repeat is suppressed only once the
// caller has applied the earlier edge.
void Inner::push_phase(std::vector<Edge>& out, std::string_view p) const {
    if (phase && *phase == p) return;
    out.emplace_back(edge::Phase{std::string(p)});
}

// Looks for the window in order of trust: the entry for the current model, then a value on which
// all entries agree, then the grok default. Returns true only when a window was found and differs
// from the known one.
bool Inner::discover_window(std::string_view line, const ParsedLine& parsed) {
    std::optional<std::uint64_t> window;
    const bool grok = model && model_is_grok(*model);
    if (!contains(line, "contextWindow")) {
        if (grok) window = GROK_WINDOW;
    } else {
        simdjson::dom::object usage;
        if (parsed.root["modelUsage"].get(usage) == simdjson::SUCCESS) {
            bool matched = false;
            if (model) {
                const std::string want = ascii_trim_lower(*model);
                for (const auto& [key, entry] : usage)
                    if (ascii_trim_lower(key) == want) {
                        if (auto w = unsigned_at(Element(entry), "contextWindow")) {
                            window = *w;
                            matched = true;
                        }
                        break;
                    }
            }
            // Also reached when the model's own entry has no window. Entries of 200000 and 200000
            // give 200000; 200000 and 1000000 give no answer, and the window known before stays.
            // differ is never cleared, so a later agreeing entry cannot hide an earlier conflict.
            if (!matched) {
                bool any = false, differ = false;
                for (const auto& [key, entry] : usage)
                    if (auto w = unsigned_at(Element(entry), "contextWindow")) {
                        if (any && *w != *window) differ = true;
                        window = *w;
                        any = true;
                    }
                if (differ) window.reset();
                else if (!any && grok) window = GROK_WINDOW;
            }
        }
    }
    if (!window || window == context_window) return false;
    context_window = window;
    window_learned = true;
    return true;
}

// Works out how many tokens the context holds from a single request's usage and stores it in
// numerator. Sub-agent lines and cumulative results return early and leave the earlier value in
// place.
void Inner::context_numerator(std::vector<Edge>& out, std::string_view type, std::string_view line, bool window_changed,
                              std::int64_t now) {
    auto sum = [&] {
        // Cached input is counted apart from fresh input, so all three are needed: 10 fresh, 9000
        // read and 500 written make 9510.
        return extract_u64(line, R"("input_tokens")") + extract_u64(line, R"("cache_read_input_tokens")") +
               extract_u64(line, R"("cache_creation_input_tokens")");
    };
    std::uint64_t total = 0;
    if (type == "assistant") {
        constexpr std::string_view key = R"("parent_tool_use_id")";
        // The last occurrence decides, so a key of the same name nested earlier in the line does
        // not. A line without the key counts as the main agent's.
        if (auto p = line.rfind(key); p != std::string_view::npos) {
            p += key.size();
            while (p < line.size() && (line[p] == ':' || line[p] == ' ')) ++p;
            if (!line.substr(p).starts_with("null")) return; // a sub-agent's usage
        }
        // Set even when the sum turns out to be 0: the result line is then still refused as a
        // source.
        assistant_usage_seen = true;
        total = sum();
    } else if (type == "result") {
        const auto num_turns = extract_u64(line, R"("num_turns")");
        // Read and cleared in one step, before the early return, so the next turn starts with no
        // usage seen whichever way this result goes.
        const bool seen = std::exchange(assistant_usage_seen, false);
        total = sum();
        // A result's usage adds up all requests of the turn: two requests of 50000 tokens would
        // read as a context of 100000. It is used only when the turn had at most one request and
        // no assistant line gave a figure.
        if (num_turns > 1 || seen) {
            if (log::enabled(log::Level::debug, TARGET))
                log::debug(TARGET, "rejected cumulative result usage as the context numerator",
                           {{"computed_context", total}, {"context_window", context_window.value_or(0)}});
            return;
        }
    } else {
        return;
    }
    if (total == 0) return;
    // Warns once for each new total. The figure is still used afterwards.
    if (context_window && *context_window < total && warned_numerator != total) {
        warned_numerator = total;
        log::warn(TARGET, "trusted context numerator exceeds the known window",
                  {{"computed_context", total}, {"context_window", *context_window}});
    }
    // Stored before the pacing test, so a value held back there is not lost: end_of_turn sends it.
    numerator = total;
    if ((context_tokens != total || window_changed) && (window_changed || now - usage_emit_ms >= PACE_MS)) {
        out.emplace_back(edge::Usage{total, context_window});
        usage_emit_ms = now;
    }
}

// Counts within one message are running totals, so the new one replaces output_current, and
// message_start moves the finished message into output_base. Counts of 40 and 100, then 30 in the
// next message, give 100 + 30 = 130.
void Inner::output_count(std::vector<Edge>& out, std::string_view line, std::int64_t now) {
    const auto v = extract_u64(line, R"("output_tokens")");
    if (v == 0) return;
    output_current = v;
    // A count held back here stays in output_current until a later line or end_of_turn sends it.
    if (now - output_emit_ms >= PACE_MS) {
        const auto total = output_base + output_current;
        out.emplace_back(edge::OutputTokens{total});
        output_emitted = total;
        output_emit_ms = now;
    }
}

// Sends the counts that pacing held back, then the TurnEnd. TurnEnd goes last so that the final
// figures arrive while the turn is still the current one.
void Inner::end_of_turn(std::vector<Edge>& out, const ParsedLine& parsed, bool was_open, bool window_changed, bool usage_emitted,
                        std::int64_t now) {
    result_seen = true;
    if (output_base + output_current > output_emitted) {
        output_emitted = output_base + output_current;
        output_emit_ms = now;
        out.emplace_back(edge::OutputTokens{output_emitted});
    }
    // usage_emitted tells that this same line already produced a Usage edge, which would otherwise
    // be sent twice because context_tokens is not updated in between.
    if (!usage_emitted && numerator && (context_tokens != numerator || window_changed)) {
        out.emplace_back(edge::Usage{*numerator, context_window});
        usage_emit_ms = now;
    }
    const Value j = parsed.root;
    edge::TurnEnd end;
    end.was_in_flight = was_open;
    // A missing subtype becomes empty text, which leaves ok false.
    end.subtype = string_at(j, "subtype").value_or("");
    // Claude's word for a good end is "success"; a Codex turn's line says "completed".
    end.ok = (end.subtype == "success" || end.subtype == "completed") && !is_true(j["is_error"]);
    end.duration_ms = unsigned_at(j, "duration_ms").value_or(0);
    end.num_turns = unsigned_at(j, "num_turns").value_or(0);
    end.cost_usd = jv::number(j["total_cost_usd"]).value_or(0.0);
    end.stop_reason = string_at(j, "stop_reason");
    simdjson::dom::array denials;
    if (j["permission_denials"].get(denials) == simdjson::SUCCESS)
        for (Value d : denials) {
            auto name = string_at(d, "tool_name");
            if (!name) continue;
            auto id = string_at(d, "tool_use_id");
            // Tool uses listed in refused_tool_uses are left out. A denial without an id cannot be
            // matched against that list, so it is kept.
            if (id && std::find(refused_tool_uses.begin(), refused_tool_uses.end(), *id) != refused_tool_uses.end()) continue;
            end.permission_denials.push_back(*name);
        }
    // Applies when the line lists no denials and also when the filter above left none.
    if (end.permission_denials.empty()) end.permission_denials = denied_tools;
    end.final_text_tail = last_text_tail;
    out.emplace_back(std::move(end));
}

void Inner::assistant(std::vector<Edge>& out, const Line& read) {
    const std::string_view line = read.text();
    // The overflow test comes first, so a line that matches both gives ContextOverflow and no
    // ApiError. Either way the message is still read below for its model, tools and text.
    if (contains(line, "Prompt is too long")) {
        out.emplace_back(edge::ContextOverflow{});
    } else if (contains(line, R"("model":"<synthetic>")")) {
        auto text = synthetic_text(read.json());
        std::string message = text ? clip(*text, 240) : clip(line, 240);
        log::debug(TARGET, "api_error (synthetic)", {{"message", message}});
        out.emplace_back(edge::ApiError{std::move(message)});
    }
    const ParsedLine& j = read.json();
    const Value message = j.root["message"];
    // A placeholder such as "<synthetic>" must not replace the real name, which discover_window
    // needs to find the model's own entry.
    if (auto m = jv::string(message["model"]); m && !contains(*m, "<")) model = std::string(*m);
    std::string buffer;
    bool any_text = false;
    simdjson::dom::array content;
    if (message["content"].get(content) == simdjson::SUCCESS)
        for (Value item : content) {
            const auto type = jv::string(item["type"]);
            if (type == "tool_use") {
                std::string id = string_at(item, "id").value_or("");
                // An id already in open_tools gets no second ToolStart, so a repeated message does
                // not start the tool again.
                const bool open = std::any_of(open_tools.begin(), open_tools.end(),
                                              [&](const OpenToolSnapshot& t) { return t.tool_use_id == id; });
                if (!open) out.emplace_back(edge::ToolStart{std::move(id), string_at(item, "name").value_or("?"), digest_of(item["input"])});
            } else if (type == "text") {
                if (auto t = jv::string(item["text"])) {
                    if (any_text) buffer += '\n';
                    buffer += *t;
                    any_text = true;
                }
            }
        }
    // A message with only tool calls leaves the earlier text in place, so the end of the turn
    // still carries the last words written.
    if (!buffer.empty()) {
        last_text_tail = tail(buffer);
        last_text_preview = last_text_tail;
    }
}

std::vector<Edge> Inner::ingest(std::string_view stream, const Line& read, bool was_open, std::int64_t now) {
    const std::string_view line = read.text();
    std::vector<Edge> out;
    // Handled before the line's type is asked for, as stderr is treated as plain text. An error
    // there is reported only while a turn is open.
    if (stream == "stderr") {
        if (was_open && contains(line, "api_error")) out.emplace_back(edge::ApiError{clip(line, 240)});
        return out;
    }
    const std::string_view type = read.type();
    if (type == "system" && contains(line, R"("subtype":"init")") && contains(line, R"("session_id")")) {
        const ParsedLine& j = read.json();
        if (auto id = string_at(j.root, "session_id"))
            out.emplace_back(edge::Init{*id, string_at(j.root, "model"), string_at(j.root, "permissionMode")});
        return out;
    }
    if (type == "control_request") {
        // The text search only spares a parse; the parsed subtype below decides, since the same
        // words could stand elsewhere in the line.
        if (contains(line, R"("can_use_tool")")) {
            const ParsedLine& j = read.json();
            const Value req = j.root["request"];
            auto id = string_at(j.root, "request_id");
            if (id && string_at(req, "subtype") == "can_use_tool") {
                auto clip_opt = [&](std::string_view key) -> std::optional<std::string> {
                    auto s = string_at(req, key);
                    return s ? std::optional<std::string>(clip(*s, 240)) : std::nullopt;
                };
                // A missing tool name becomes "?", so the request still reaches the owner. The
                // input is passed whole, while the description and the reason are clipped to 240.
                const std::string tool = string_at(req, "tool_name").value_or("?");
                edge::PermissionAsked ask{*id, tool, string_at(req, "tool_use_id"), decisive_input(tool, req["input"]),
                                          clip_opt("description"), clip_opt("decision_reason")};
                ask.owner_level = owner_level_tool(tool);
                if (tool == "Bash") ask.command = string_at(req["input"], "command");
                if (ask.owner_level && kestrune_tool(tool) == "agents_decide") {
                    ask.decision_id = string_at(req["input"], "id");
                    ask.decision_answer = decision_answer(req["input"]);
                }
                out.emplace_back(std::move(ask));
            }
        }
        return out;
    }
    if (type == "control_cancel_request") {
        const ParsedLine& j = read.json();
        // Only a request still pending can be withdrawn; an unknown id gives no edge.
        if (auto id = jv::string(j.root["request_id"]))
            for (const auto& p : pending_permissions)
                if (p.request_id == *id) {
                    out.emplace_back(edge::PermissionResolved{p.request_id, p.tool_use_id, "withdrawn"});
                    break;
                }
        return out;
    }
    const bool result = type == "result";
    bool window_changed = false;
    // Runs before the usage is read, so that the new total is compared and reported with the
    // window from this same line.
    if (result) window_changed = discover_window(line, read.json());
    bool usage_emitted = false;
    if (contains(line, "cache_read_input_tokens")) {
        if (read.type_leads()) {
            // The only edge context_numerator can add is Usage, so a longer list means one was
            // sent.
            const auto before = out.size();
            context_numerator(out, type, line, window_changed, now);
            usage_emitted = out.size() != before;
        }
    }
    if (type == "rate_limit_event") {
        const ParsedLine& j = read.json();
        const Value info = j.root["rate_limit_info"];
        out.emplace_back(edge::RateLimit{string_at(info, "status").value_or("unknown"), seconds_to_ms(info["resetsAt"]),
                                         string_at(info, "rateLimitType")});
        return out;
    }
    if (result) {
        end_of_turn(out, read.json(), was_open, window_changed, usage_emitted, now);
        return out;
    }
    // What follows matters only inside a turn. Init, permission requests, rate limits and results
    // are handled above because they count even when none is open.
    if (!was_open) return out;
    if (type == "system" && contains(line, R"("subtype":"status")")) {
        if (contains(line, R"("status":"requesting")")) push_phase(out, "requesting");
        return out;
    }
    if (contains(line, R"("subtype":"compact_boundary")")) {
        push_phase(out, "compacted");
        return out;
    }
    if (contains(line, "compact_result") || contains(line, "compact_error")) {
        push_phase(out, "compacting");
        return out;
    }
    if (contains(line, R"("subtype":"permission_denied")")) {
        const ParsedLine& j = read.json();
        auto id = string_at(j.root, "tool_use_id");
        // A tool use listed in refused_tool_uses is not reported again as denied; end_of_turn
        // applies the same filter.
        if (!(id && std::find(refused_tool_uses.begin(), refused_tool_uses.end(), *id) != refused_tool_uses.end()))
            out.emplace_back(edge::PermissionDenied{string_at(j.root, "tool_name").value_or("?"), id});
        return out;
    }
    if (type == "stream_event") {
        // Returns at once for content deltas, before the further searches below.
        if (contains(line, R"("type":"content_block_delta")")) return out;
        if (contains(line, R"("type":"content_block_start")")) {
            if (contains(line, R"("type":"thinking")")) push_phase(out, "thinking");
            else if (contains(line, R"("type":"text")")) push_phase(out, "writing");
        } else if (contains(line, R"("type":"message_delta")") && contains(line, R"("output_tokens")")) {
            output_count(out, line, now);
        } else if (contains(line, R"("type":"message_start")")) {
            // Must happen before the new message's first count arrives, or that count would
            // overwrite the finished message's total.
            output_base += output_current;
            output_current = 0;
        }
        return out;
    }
    if (type == "assistant") {
        assistant(out, read);
        return out;
    }
    if (type == "user") {
        // The verdict is discarded and no edge comes of it. A line that fails to parse is passed
        // on as a null value.
        if (contains(line, "task-notification")) {
            auto j = common::json::parse(line);
            (void)task_notification::is_task_notification(j ? *j : Json(), task_notification::Source::Live, "live");
        }
        // One user line may carry several results, and each one with an id ends its own tool. A
        // missing is_error reads as no error.
        if (contains(line, R"("tool_result")")) {
            const ParsedLine& j = read.json();
            simdjson::dom::array content;
            if (j.root["message"]["content"].get(content) == simdjson::SUCCESS)
                for (Value item : content)
                    if (jv::string(item["type"]) == "tool_result")
                        if (auto id = string_at(item, "tool_use_id")) out.emplace_back(edge::ToolEnd{*id, is_true(item["is_error"])});
        }
    }
    return out;
}

} // namespace app::session_state
