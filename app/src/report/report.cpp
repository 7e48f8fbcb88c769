/*
 * Checks a report sent as JSON, optionally lays it over the card already stored for the same
 * terminal id, and writes the result as one JSON file per id. The way in is strict: each validator
 * returns the cleaned value or an error text naming the field, and the first error ends the call.
 * The way back from disk checks types and yields no card at all when one is wrong. All checks on
 * the report come before the first write, so a refused one leaves the stored file as it was.
 */
#include "report/report.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <span>
#include <system_error>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/file.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "common/user_home.hpp"

namespace app::report {

namespace {

using Ordered = nlohmann::ordered_json;

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

bool one_of(std::string_view s, std::span<const std::string_view> set) {
    return std::find(set.begin(), set.end(), s) != set.end();
}

// Shortest decimal form that reads back as the same double: 150 for 150.0, 100.5, -1.
std::string shortest(double v) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    return ec == std::errc{} ? std::string(buf, end) : fmt::format("{}", v);
}

// A list's shape first: an array, and no more items than its maximum.
Result<const Json::array_t*> list_of(const Json& value, std::string_view name, std::size_t max) {
    if (!value.is_array()) return fail(fmt::format("{}: doit être une liste", name));
    if (value.size() > max) return fail(fmt::format("{}: {} entrées, max {}", name, value.size(), max));
    // Borrowed from value rather than copied: the pointer holds as long as the caller's JSON does.
    return &value.get_ref<const Json::array_t&>();
}

// The two tests differ on null. A required key set to null is present, so it goes on to its
// validator and fails there on its type; an optional key set to null is not given and counts as
// absent.
bool present(const Json& item, const char* key) { return item.contains(key); }
bool given(const Json& item, const char* key) { return item.contains(key) && !item.at(key).is_null(); }

Result<std::optional<std::uint8_t>> validate_progress(const Json& value) {
    if (!value.is_number()) return fail("progress: doit être un nombre");
    const double v = value.get<double>();
    // Bounds are tested on the unrounded value, so one slightly past the maximum is refused even
    // if it would round back inside, and the cast below gets a number within the limits. 62.5 is
    // stored as 63.
    if (v < LIMITS.progress_min || v > LIMITS.progress_max)
        return fail(fmt::format("progress: {} hors bornes [{},{}]", shortest(v), LIMITS.progress_min, LIMITS.progress_max));
    return static_cast<std::uint8_t>(std::round(v)); // halves away from zero
}

// Compared exactly, with no trimming: "done " with a trailing space is refused.
Result<std::string> validate_status(const Json& value) {
    if (!value.is_string()) return fail("status: doit être une chaîne");
    const auto& s = value.get_ref<const std::string&>();
    if (!one_of(s, STATUSES)) return fail(fmt::format("status: '{}' invalide (attendu working|waiting|blocked|done)", s));
    return s;
}

Ordered to_ordered(const StoredReport& stored) {
    const Report& r = stored.card;
    // An ordered object keeps insertion order, so the order of the statements below is the order
    // of the keys in the file. Unset optionals are left out, while the lists are written even when
    // empty.
    Ordered out = Ordered::object();
    out["headline"] = r.headline;
    out["status"] = r.status;
    if (r.progress) out["progress"] = *r.progress;
    Ordered metrics = Ordered::array();
    for (const auto& m : r.metrics) {
        Ordered o = Ordered::object();
        o["label"] = m.label;
        o["value"] = m.value;
        if (m.delta) o["delta"] = *m.delta;
        if (m.tone) o["tone"] = *m.tone;
        metrics.push_back(std::move(o));
    }
    out["metrics"] = std::move(metrics);
    Ordered blockers = Ordered::array();
    for (const auto& b : r.blockers) {
        Ordered o = Ordered::object();
        o["text"] = b.text;
        if (b.tone) o["tone"] = *b.tone;
        blockers.push_back(std::move(o));
    }
    out["blockers"] = std::move(blockers);
    out["next"] = Ordered(r.next);
    Ordered actions = Ordered::array();
    for (const auto& a : r.actions) {
        Ordered o = Ordered::object();
        o["label"] = a.label;
        o["prompt"] = a.prompt;
        actions.push_back(std::move(o));
    }
    out["actions"] = std::move(actions);
    Ordered widgets = Ordered::array();
    // Parsed back from the sorted writer, so a widget's keys come out in byte order.
    for (const auto& w : r.widgets) widgets.push_back(Ordered::parse(common::json::compact(w)));
    out["widgets"] = std::move(widgets);
    out["reported_ms"] = stored.reported_ms;
    if (stored.project_id) out["project_id"] = *stored.project_id;
    if (stored.session_id) out["session_id"] = *stored.session_id;
    return out;
}

// Readers of the stored file: a wrong type anywhere makes the whole card count as none.
std::optional<std::string> req_str(const Json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}
// Absent or null is none; another type spoils the card.
bool opt_str(const Json& o, const char* key, std::optional<std::string>& into) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    into = it->get<std::string>();
    return true;
}
// A list that defaults to empty; false when it is there but not a list.
const Json* opt_list(const Json& o, const char* key, bool& ok) {
    // Static because its address is returned to callers, which loop over it after this function
    // ends.
    static const Json empty = Json::array();
    auto it = o.find(key);
    if (it == o.end()) return &empty;
    // A null list counts as wrong too, unlike a null string. The value is still returned and the
    // caller loops over it: "next": "abc" iterates once over the string and adds it, and the
    // caller's last test of ok then drops the card.
    if (!it->is_array()) ok = false;
    return &*it;
}

} // namespace

// The id becomes a file name, so the allowed set leaves out separators and dots: "../x" is
// refused, while " t-1 " comes back as "t-1".
Result<std::string> sanitize_term_id(std::string_view term_id) {
    const std::string_view t = common::text::trim(term_id);
    if (t.empty()) return fail("term_id: vide");
    if (const auto n = common::text::scalar_count(t); n > LIMITS.term_id)
        return fail(fmt::format("term_id: {} caractères, max {}", n, LIMITS.term_id));
    // Plain ranges instead of isalnum keep the test independent of the locale; each byte of a
    // multi-byte UTF-8 character falls outside them.
    const bool allowed = std::all_of(t.begin(), t.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
    if (!allowed) return fail("term_id: caractères non autorisés (alphanumérique, '-', '_' seulement)");
    return std::string(t);
}

// Both bounds apply to the trimmed text and use scalar_count rather than the byte size, so an
// accented letter is not charged for its extra bytes. The message for a short text speaks of an
// empty one, which fits a min of 1; callers pass 0 where blank is allowed.
Result<std::string> validate_string(const Json& value, std::string_view name, std::size_t min, std::size_t max) {
    if (!value.is_string()) return fail(fmt::format("{}: doit être une chaîne", name));
    const std::string_view t = common::text::trim(value.get_ref<const std::string&>());
    const std::size_t n = common::text::scalar_count(t);
    if (n < min) return fail(fmt::format("{}: ne peut pas être vide", name));
    if (n > max) return fail(fmt::format("{}: {} caractères, max {}", name, n, max));
    return std::string(t);
}

Result<std::string> validate_tone(const Json& value, std::string_view name) {
    if (!value.is_string()) return fail(fmt::format("{}: doit être une chaîne", name));
    const auto& s = value.get_ref<const std::string&>();
    if (!one_of(s, TONES)) return fail(fmt::format("{}: '{}' invalide (attendu neutral|good|warn|bad|accent)", name, s));
    return s;
}

// All or nothing: the first bad entry ends the loop with its error, and the entries already built
// are dropped.
Result<std::vector<Metric>> validate_metrics(const Json& value) {
    auto list = list_of(value, "metrics", LIMITS.metrics);
    if (!list) return std::unexpected(list.error());
    std::vector<Metric> out;
    for (std::size_t i = 0; i < (*list)->size(); ++i) {
        const Json& item = (**list)[i];
        const std::string at = fmt::format("metrics[{}]", i);
        if (!item.is_object()) return fail(at + ": doit être un objet");
        Metric m;
        if (!present(item, "label")) return fail(at + ".label: requis");
        auto label = validate_string(item["label"], at + ".label", 1, LIMITS.metric_label);
        if (!label) return std::unexpected(label.error());
        m.label = std::move(*label);
        if (!present(item, "value")) return fail(at + ".value: requis");
        auto v = validate_string(item["value"], at + ".value", 1, LIMITS.metric_value);
        if (!v) return std::unexpected(v.error());
        m.value = std::move(*v);
        if (given(item, "delta")) {
            auto delta = validate_string(item["delta"], at + ".delta", 0, LIMITS.metric_delta);
            if (!delta) return std::unexpected(delta.error());
            // A blank delta, "  " trimmed to "", is left unset instead of stored empty, so the
            // file has no delta key for it.
            if (!delta->empty()) m.delta = std::move(*delta);
        }
        if (given(item, "tone")) {
            auto tone = validate_tone(item["tone"], at + ".tone");
            if (!tone) return std::unexpected(tone.error());
            m.tone = std::move(*tone);
        }
        out.push_back(std::move(m));
    }
    return out;
}

// Same pattern as the metrics, with a single required text. An unknown tone refuses the whole list
// rather than being ignored.
Result<std::vector<Blocker>> validate_blockers(const Json& value) {
    auto list = list_of(value, "blockers", LIMITS.blockers);
    if (!list) return std::unexpected(list.error());
    std::vector<Blocker> out;
    for (std::size_t i = 0; i < (*list)->size(); ++i) {
        const Json& item = (**list)[i];
        const std::string at = fmt::format("blockers[{}]", i);
        if (!item.is_object()) return fail(at + ": doit être un objet");
        if (!present(item, "text")) return fail(at + ".text: requis");
        auto text = validate_string(item["text"], at + ".text", 1, LIMITS.blocker_text);
        if (!text) return std::unexpected(text.error());
        Blocker b{std::move(*text), std::nullopt};
        if (given(item, "tone")) {
            auto tone = validate_tone(item["tone"], at + ".tone");
            if (!tone) return std::unexpected(tone.error());
            b.tone = std::move(*tone);
        }
        out.push_back(std::move(b));
    }
    return out;
}

Result<std::vector<std::string>> validate_next(const Json& value) {
    auto list = list_of(value, "next", LIMITS.next);
    if (!list) return std::unexpected(list.error());
    std::vector<std::string> out;
    for (std::size_t i = 0; i < (*list)->size(); ++i) {
        auto item = validate_string((**list)[i], fmt::format("next[{}]", i), 1, LIMITS.next_item);
        if (!item) return std::unexpected(item.error());
        out.push_back(std::move(*item));
    }
    return out;
}

Result<std::vector<Action>> validate_actions(const Json& value) {
    auto list = list_of(value, "actions", LIMITS.actions);
    if (!list) return std::unexpected(list.error());
    std::vector<Action> out;
    for (std::size_t i = 0; i < (*list)->size(); ++i) {
        const Json& item = (**list)[i];
        const std::string at = fmt::format("actions[{}]", i);
        if (!item.is_object()) return fail(at + ": doit être un objet");
        if (!present(item, "label")) return fail(at + ".label: requis");
        auto label = validate_string(item["label"], at + ".label", 1, LIMITS.action_label);
        if (!label) return std::unexpected(label.error());
        if (!present(item, "prompt")) return fail(at + ".prompt: requis");
        auto prompt = validate_string(item["prompt"], at + ".prompt", 1, LIMITS.action_prompt);
        if (!prompt) return std::unexpected(prompt.error());
        out.push_back({std::move(*label), std::move(*prompt)});
    }
    return out;
}

// Just the shape and a non-blank type are checked. The other keys are neither checked nor removed,
// and the type is kept untrimmed, so the card holds each widget as it was sent.
Result<std::vector<Json>> validate_widgets(const Json& value) {
    auto list = list_of(value, "widgets", LIMITS.widgets);
    if (!list) return std::unexpected(list.error());
    std::vector<Json> out;
    for (std::size_t i = 0; i < (*list)->size(); ++i) {
        const Json& item = (**list)[i];
        if (!item.is_object()) return fail(fmt::format("widgets[{}]: doit être un objet", i));
        auto type = item.find("type");
        if (type == item.end() || !type->is_string() || common::text::trim(type->get_ref<const std::string&>()).empty())
            return fail(fmt::format("widgets[{}].type: requis (chaîne non vide)", i));
        out.push_back(item);
    }
    return out;
}

// Merging works by top-level key, and a given list replaces the stored one whole: one metric sent
// over three stored leaves one. To clear a list on a merge, send []; null counts as not given and
// keeps the stored value. Without merge, omitted lists and progress keep the defaults of a new
// Report.
Result<Report> validate_and_merge(const Json& args, const std::optional<StoredReport>& previous, bool merge) {
    if (!args.is_object()) return fail("le rapport doit être un objet JSON");
    const StoredReport* prev = merge && previous ? &*previous : nullptr;
    const auto required = [&](std::string_view key) {
        return merge ? fmt::format("{}: requis (aucun rapport précédent à fusionner)", key) : fmt::format("{}: requis", key);
    };
    Report r;
    // Each key: validated when given, else the stored value when merging over a card, else its default.
    auto take = [&](const char* key, auto&& check, auto& into, auto&& from_prev, auto&& absent) -> Result<void> {
        if (given(args, key)) {
            auto v = check(args.at(key));
            if (!v) return std::unexpected(v.error());
            into = std::move(*v);
        } else if (prev) {
            into = from_prev(*prev);
        } else {
            // No value and no card to fall back on: headline and status fail here, while the other
            // keys pass with ok and leave r untouched.
            return absent();
        }
        return {};
    };
    const auto ok = [] { return Result<void>{}; };
    // The steps run one at a time and the first failure is the one reported, so a bad headline
    // hides a bad status.
    Result<void> step = take(
        "headline", [](const Json& v) { return validate_string(v, "headline", 1, LIMITS.headline); }, r.headline,
        [](const StoredReport& p) { return p.card.headline; }, [&] { return Result<void>(fail(required("headline"))); });
    if (!step) return std::unexpected(step.error());
    step = take("status", validate_status, r.status, [](const StoredReport& p) { return p.card.status; },
                [&] { return Result<void>(fail(required("status"))); });
    if (!step) return std::unexpected(step.error());
    if (!(step = take("progress", validate_progress, r.progress, [](const StoredReport& p) { return p.card.progress; }, ok)))
        return std::unexpected(step.error());
    if (!(step = take("metrics", validate_metrics, r.metrics, [](const StoredReport& p) { return p.card.metrics; }, ok)))
        return std::unexpected(step.error());
    if (!(step = take("blockers", validate_blockers, r.blockers, [](const StoredReport& p) { return p.card.blockers; }, ok)))
        return std::unexpected(step.error());
    if (!(step = take("next", validate_next, r.next, [](const StoredReport& p) { return p.card.next; }, ok)))
        return std::unexpected(step.error());
    if (!(step = take("actions", validate_actions, r.actions, [](const StoredReport& p) { return p.card.actions; }, ok)))
        return std::unexpected(step.error());
    if (!(step = take("widgets", validate_widgets, r.widgets, [](const StoredReport& p) { return p.card.widgets; }, ok)))
        return std::unexpected(step.error());
    return r;
}

// Gives the path without creating it; store_report_in makes the directory once it has a card to
// write.
Result<fs::path> reports_dir() {
    auto home = common::user_home::home_dir();
    if (!home) return fail("no home dir");
    return *home / ".kestrune" / "reports";
}

Result<fs::path> report_path_in(const fs::path& dir, std::string_view term_id) {
    auto id = sanitize_term_id(term_id);
    // Checked and trimmed before it joins the path, so " t1 " and "t1" name the same file,
    // t1.json.
    if (!id) return std::unexpected(id.error());
    return dir / fmt::format("{}.json", *id);
}

// The keys and types written here must stay in step with parse_stored, or a written card reads
// back as none.
std::string to_file(const StoredReport& stored) { return common::json::pretty(to_ordered(stored)); }

// More lenient than the validators on content: lengths, counts, tones and status words are not
// checked, and unknown keys are ignored. A wrong type in a known key, or a missing headline,
// status or reported_ms, gives no card.
std::optional<StoredReport> parse_stored(std::string_view text) {
    auto parsed = common::json::parse(text); // refuses a repeated key
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const Json& o = *parsed;
    StoredReport s;
    auto headline = req_str(o, "headline"), status = req_str(o, "status");
    if (!headline || !status) return std::nullopt;
    s.card.headline = std::move(*headline);
    s.card.status = std::move(*status);
    auto ms = o.find("reported_ms");
    // The parser marks integers without a minus sign as unsigned, so -5 and 12.0 both spoil the
    // card.
    if (ms == o.end() || !ms->is_number_unsigned()) return std::nullopt;
    s.reported_ms = ms->get<std::uint64_t>();
    if (auto p = o.find("progress"); p != o.end() && !p->is_null()) {
        // The range is tested on 64 bits before narrowing, where 256 would wrap to 0.
        if (!p->is_number_unsigned() || p->get<std::uint64_t>() > 255) return std::nullopt;
        s.card.progress = static_cast<std::uint8_t>(p->get<std::uint64_t>());
    }
    // Shared by the readers below and tested once at the end; s may be half filled by then, which
    // is why a false ok discards it whole.
    bool ok = true;
    for (const Json& m : *opt_list(o, "metrics", ok)) {
        if (!m.is_object()) return std::nullopt;
        auto label = req_str(m, "label"), value = req_str(m, "value");
        if (!label || !value) return std::nullopt;
        Metric metric{std::move(*label), std::move(*value), std::nullopt, std::nullopt};
        ok = ok && opt_str(m, "delta", metric.delta) && opt_str(m, "tone", metric.tone);
        s.card.metrics.push_back(std::move(metric));
    }
    for (const Json& b : *opt_list(o, "blockers", ok)) {
        if (!b.is_object()) return std::nullopt;
        auto text = req_str(b, "text");
        if (!text) return std::nullopt;
        Blocker blocker{std::move(*text), std::nullopt};
        ok = ok && opt_str(b, "tone", blocker.tone);
        s.card.blockers.push_back(std::move(blocker));
    }
    for (const Json& n : *opt_list(o, "next", ok)) {
        if (!n.is_string()) return std::nullopt;
        s.card.next.push_back(n.get<std::string>());
    }
    for (const Json& a : *opt_list(o, "actions", ok)) {
        if (!a.is_object()) return std::nullopt;
        auto label = req_str(a, "label"), prompt = req_str(a, "prompt");
        if (!label || !prompt) return std::nullopt;
        s.card.actions.push_back({std::move(*label), std::move(*prompt)});
    }
    for (const Json& w : *opt_list(o, "widgets", ok)) {
        if (!w.is_object()) return std::nullopt;
        s.card.widgets.push_back(w);
    }
    ok = ok && opt_str(o, "project_id", s.project_id) && opt_str(o, "session_id", s.session_id);
    if (!ok) return std::nullopt;
    return s;
}

Result<StoredReport> store_report_in(const fs::path& dir, std::string_view term_id, const Json& args, bool merge,
                                     const std::optional<std::string>& project_id,
                                     const std::optional<std::string>& session_id, std::uint64_t now_ms) {
    auto path = report_path_in(dir, term_id);
    if (!path) return std::unexpected(path.error());
    std::optional<StoredReport> previous;
    if (merge) {
        // An unreadable file or a card that does not parse leaves previous empty, and the merge
        // then demands headline and status as for a first report.
        if (auto text = common::file::read(*path)) previous = parse_stored(*text);
    }
    auto card = validate_and_merge(args, previous, merge);
    if (!card) return std::unexpected(card.error());
    StoredReport stored{std::move(*card), now_ms, project_id, session_id};
    // An id passed by the caller wins. The stored one is a fallback on merge alone, since previous
    // is not read otherwise: a plain replacement without ids drops them.
    if (!stored.project_id && previous) stored.project_id = previous->project_id;
    if (!stored.session_id && previous) stored.session_id = previous->session_id;

    // Placed after validation, so a refused report creates no directory. Mode 0700 gives access to
    // the owner alone.
    if (auto made = common::file::make_dirs(dir, 0700); !made)
        return fail(fmt::format("mkdir {}: {}", dir.string(), common::errno_text(made.error())));
    fs::path temporary = *path;
    // t1.json becomes t1.json.tmp in the same directory, which keeps the rename within one file
    // system. An id has no dot, so the extension replaced is the .json added by report_path_in.
    temporary.replace_extension("json.tmp");
    auto written = common::file::write_atomic_via(*path, temporary, to_file(stored),
                                                  {.mode = 0600});
    if (!written) {
        const auto& e = written.error();
        // The failed step decides which path the message names: the final file for a rename, the
        // temporary one for the rest.
        if (e.step == common::file::Step::Rename)
            return fail(fmt::format("rename {}: {}", path->string(), common::errno_text(e.err)));
        return fail(fmt::format("write {}: {}", temporary.string(), common::errno_text(e.err)));
    }
    return stored;
}

Result<StoredReport> store_report(std::string_view term_id, const Json& args, bool merge,
                                  const std::optional<std::string>& project_id,
                                  const std::optional<std::string>& session_id) {
    auto dir = reports_dir();
    if (!dir) return std::unexpected(dir.error());
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    // A system clock set before 1970 gives a negative count, stored as 0; cast directly, it would
    // wrap to a huge value.
    return store_report_in(*dir, term_id, args, merge, project_id, session_id,
                           ms > 0 ? static_cast<std::uint64_t>(ms) : 0);
}

} // namespace app::report
