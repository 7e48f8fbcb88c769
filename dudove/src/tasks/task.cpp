/*
 * Turns task records into JSON and back, names their enums, and checks a task's fields against the
 * limits for creation and change. Reading runs from Task::parse to Task::from_json, which hands
 * the same object to NewTask::from_json for the shared members and then reads the bookkeeping
 * ones. The length and character limits apply in validate alone, so a record can load and still be
 * refused there. The canonical text is built apart from the stored form: it leaves out the id, the
 * times and the paused flag, and it is what canonical_sha hashes.
 */
#include "tasks/task.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "base/checks.hpp"
#include "common/crypto.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "common/names.hpp"
#include "common/text.hpp"
#include "skills/library.hpp"
#include "base/outside_text.hpp"

namespace dudove::tasks {

namespace json = common::json;
namespace text = common::text;
namespace log = common::log;
using common::Error;

namespace {

// An absent key means Group, but a key present with null is not a string and is refused. The match
// is exact: "Group" with a capital is an unknown variant.
std::expected<Deliver, std::string> deliver_from(const json::Json& obj) {
    auto it = obj.find("deliver");
    if (it == obj.end()) return Deliver::Group;
    if (!it->is_string()) return std::unexpected("invalid type for field `deliver`: expected a string");
    // The type test above has to come first, because nlohmann's get_ref throws on a value of
    // another type while errors here travel as returned strings.
    const auto& s = it->get_ref<const std::string&>();
    if (s == "group") return Deliver::Group;
    if (s == "private") return Deliver::Private;
    if (s == "none") return Deliver::None;
    return std::unexpected(fmt::format(
        "unknown variant {} for field `deliver`, expected one of `group`, `private`, `none`", log::quoted(s)));
}

// Unlike deliver, the cadence has no default: a task without one is refused whole.
std::expected<cadence::Cadence, std::string> cadence_from(const json::Json& obj) {
    auto it = obj.find("cadence");
    if (it == obj.end()) return std::unexpected("missing field `cadence`");
    auto c = cadence::Cadence::from_json(*it);
    if (!c) return std::unexpected(fmt::format("field `cadence`: {}", c.error()));
    return std::move(*c);
}

// An unset value becomes an explicit null, not a dropped key, so the canonical text has the same
// six keys with or without a model or skill.
json::Json opt_text(const std::optional<std::string>& s) { return s ? json::Json(*s) : json::Json(nullptr); }
json::Ordered opt_text_ordered(const std::optional<std::string>& s) {
    return s ? json::Ordered(*s) : json::Ordered(nullptr);
}
json::Ordered opt_int(const std::optional<std::int64_t>& n) { return n ? json::Ordered(*n) : json::Ordered(nullptr); }

// The shared skill a pass will load must be there and readable now.
std::expected<void, std::string> skill_readable(const home::Home& home, const std::string& name) {
    // Only the success of the read counts; the text is dropped. Nothing holds the skill in place
    // afterwards, so a pass cannot rely on this check having succeeded earlier.
    if (auto text = skills::read(home, name); !text) return std::unexpected(std::move(text.error().text));
    return {};
}

} // namespace

namespace {

// Both lookups below use this one table and its texts end up in stored records: rewording one
// leaves records written with the old text without a matching status.
constexpr common::NameTable<RunStatus, 7> RUN_STATUSES{{
    {RunStatus::running, "en cours"},
    {RunStatus::ok, "ok"},
    {RunStatus::failed, "erreur"},
    {RunStatus::put_off, "reportée (limite d'abonnement)"},
    {RunStatus::skipped_late, "sautée (plus de 6 h de retard)"},
    {RunStatus::skipped_quota, "sautée (garde-fou quota plus de 6 h)"},
    {RunStatus::interrupted, "interrompue"},
}};

} // namespace

std::string_view name(RunStatus status) {
    return common::name_in(RUN_STATUSES, status);
}

std::optional<RunStatus> run_status_named(std::string_view text) {
    return common::named_in(RUN_STATUSES, text);
}

// The names here must stay those deliver_from accepts, or a written record would not load again.
// Group shares the final return, so a value outside the enum also reads "group".
std::string_view deliver_name(Deliver d) {
    switch (d) {
    case Deliver::Private: return "private";
    case Deliver::None: return "none";
    case Deliver::Group: break;
    }
    return "group";
}

// For display only: deliver_from refuses these capitalised forms, so they must not go into a
// record.
std::string_view deliver_display(Deliver d) {
    switch (d) {
    case Deliver::Private: return "Private";
    case Deliver::None: return "None";
    case Deliver::Group: break;
    }
    return "Group";
}

std::string_view owner() { return "app"; }

// Takes the fields as they stand, without trimming or checking them: a title with a trailing space
// gives another digest than the same title without it.
std::string NewTask::canonical() const {
    // `Json` keeps keys in byte order, and nlohmann escapes only `"`, `\` and controls (short forms
    // where JSON has them, else \u00xx in lower case) and writes every other character as UTF-8.
    json::Json c = json::Json::parse(cadence.to_json().dump());
    // The trip through text above puts the cadence's own keys in byte order too. Deliver is
    // written even when it was left out on input, so a request without it and one saying "group"
    // give the same text.
    json::Json obj{{"title", title},         {"prompt", prompt},     {"cadence", std::move(c)},
                   {"model", opt_text(model)}, {"skill", opt_text(skill)}, {"deliver", deliver_name(deliver)}};
    return json::compact(obj);
}

// Any change in what canonical writes, even one more null key, changes the digest, and one
// computed earlier no longer matches.
std::string NewTask::canonical_sha() const { return common::crypto::hex(common::crypto::sha256(canonical())); }

// The members are read in a fixed order and the first bad one decides the error: with title and
// cadence both missing, the caller hears about the title.
std::expected<NewTask, Error> NewTask::from_json(const json::Json& value) {
    if (!value.is_object()) return std::unexpected(Error::invalid("invalid type: expected an object"));
    NewTask t;
    auto title = json::get_string(value, "title");
    if (!title) return std::unexpected(Error::invalid(title.error()));
    auto prompt = json::get_string(value, "prompt");
    if (!prompt) return std::unexpected(Error::invalid(prompt.error()));
    auto c = cadence_from(value);
    if (!c) return std::unexpected(Error::invalid(c.error()));
    auto model = json::get_opt_string(value, "model");
    if (!model) return std::unexpected(Error::invalid(model.error()));
    auto skill = json::get_opt_string(value, "skill");
    if (!skill) return std::unexpected(Error::invalid(skill.error()));
    auto deliver = deliver_from(value);
    if (!deliver) return std::unexpected(Error::invalid(deliver.error()));
    t.title = std::move(*title);
    t.prompt = std::move(*prompt);
    t.cadence = std::move(*c);
    t.model = std::move(*model);
    t.skill = std::move(*skill);
    t.deliver = *deliver;
    return t;
}

json::Ordered Task::to_json() const {
    json::Ordered o;
    o["id"] = id;
    o["title"] = title;
    o["prompt"] = prompt;
    o["cadence"] = cadence.to_json();
    o["model"] = opt_text_ordered(model);
    o["skill"] = opt_text_ordered(skill);
    o["deliver"] = deliver_name(deliver);
    o["paused"] = paused;
    o["created_ms"] = created_ms;
    o["created_by"] = created_by;
    o["next_run_ms"] = opt_int(next_run_ms);
    o["last_run_ms"] = opt_int(last_run_ms);
    o["last_status"] = opt_text_ordered(last_status);
    // Leaving the key out loses nothing, since from_json reads an absent owner_time as false.
    if (owner_time) o["owner_time"] = true;
    return o;
}

std::string Task::to_pretty() const { return json::pretty(to_json()); }
std::string Task::to_compact() const { return json::compact(to_json()); }

std::expected<Task, Error> Task::from_json(const json::Json& value) {
    if (!value.is_object()) return std::unexpected(Error::invalid("invalid type: expected an object"));
    auto id = json::get_string(value, "id");
    if (!id) return std::unexpected(Error::invalid(id.error()));
    // The members a new task has, read and refused as for a new task.
    auto base = NewTask::from_json(value);
    if (!base) return std::unexpected(base.error());
    auto paused = json::get_opt_bool(value, "paused");
    if (!paused) return std::unexpected(Error::invalid(paused.error()));
    // created_ms has no fallback, unlike paused, created_by and owner_time: a record without it is
    // refused.
    auto created = json::get_int(value, "created_ms");
    if (!created) return std::unexpected(Error::invalid(created.error()));
    auto by = json::get_opt_string(value, "created_by");
    if (!by) return std::unexpected(Error::invalid(by.error()));
    auto next = json::get_opt_int(value, "next_run_ms");
    if (!next) return std::unexpected(Error::invalid(next.error()));
    auto last = json::get_opt_int(value, "last_run_ms");
    if (!last) return std::unexpected(Error::invalid(last.error()));
    auto status = json::get_opt_string(value, "last_status");
    if (!status) return std::unexpected(Error::invalid(status.error()));
    auto owner_time = json::get_opt_bool(value, "owner_time");
    if (!owner_time) return std::unexpected(Error::invalid(owner_time.error()));
    Task t;
    t.id = std::move(*id);
    t.title = std::move(base->title);
    t.prompt = std::move(base->prompt);
    t.cadence = std::move(base->cadence);
    t.model = std::move(base->model);
    t.skill = std::move(base->skill);
    t.deliver = base->deliver;
    t.paused = paused->value_or(false);
    t.created_ms = *created;
    t.created_by = by->value_or(std::string(owner()));
    t.next_run_ms = *next;
    t.last_run_ms = *last;
    // Kept as text and not checked against RUN_STATUSES, so a status this code does not know
    // survives being read and written again.
    t.last_status = std::move(*status);
    t.owner_time = owner_time->value_or(false);
    return t;
}

std::expected<Task, Error> Task::parse(std::string_view bytes) {
    auto doc = json::parse(bytes);
    if (!doc) return std::unexpected(Error::invalid(doc.error()));
    return from_json(*doc);
}

// Doubled braces are fmt's escape for literal ones: a Run due at 1000 prints as Run { due_ms: 1000
// }.
std::string Due::display() const {
    return fmt::format("{} {{ due_ms: {} }}", kind == Kind::Run ? "Run" : "Skip", due_ms);
}

std::expected<void, Error> validate(const home::Home& home, const NewTask& task) {
    // Only the count uses the trimmed title: 120 characters with spaces around them pass, while
    // spaces alone count 0 and are refused. The task itself is not altered.
    const std::size_t title_chars = text::scalar_count(text::trim(task.title));
    if (title_chars < 1 || title_chars > TITLE_MAX)
        return std::unexpected(Error::invalid(fmt::format("title : 1 à {} caractères", TITLE_MAX)));
    std::size_t pos = 0;
    while (pos < task.title.size()) {
        const char32_t c = text::next_scalar(task.title, pos);
        // Tab and newline fall under the first test, DEL and the C1 controls under the second. The
        // untrimmed title is scanned, so a control character at its very end is refused too.
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F))
            return std::unexpected(Error::invalid("title : ni retour à la ligne ni caractère de contrôle"));
    }
    // A second pass from the start, so that a control character anywhere is reported ahead of an
    // invisible one standing before it.
    pos = 0;
    while (pos < task.title.size()) {
        const char32_t c = text::next_scalar(task.title, pos);
        // U+2028 and U+2029 break lines as a newline does but lie above the range tested in the
        // first loop.
        if (c == 0x2028 || c == 0x2029 || base::outside_text::is_invisible(c)) {
            const std::string code = fmt::format("U+{:04X}", static_cast<std::uint32_t>(c));
            log::warn("titre de tâche refusé : caractère invisible", {{"code", code}});
            return std::unexpected(
                Error::invalid(fmt::format("title : caractère invisible ou de direction refusé ({})", code)));
        }
    }
    // Emptiness is judged on the trimmed prompt, length on the raw one: 8000 letters and one
    // trailing space make 8001 and are refused. Line breaks are allowed here, unlike in the title.
    if (text::trim(task.prompt).empty() || text::scalar_count(task.prompt) > PROMPT_MAX)
        return std::unexpected(Error::invalid(fmt::format("prompt : 1 à {} caractères", PROMPT_MAX)));
    // The cadence's error is passed on with its own kind, while the model and skill failures below
    // are turned into invalid.
    if (auto ok = task.cadence.validate(); !ok) return std::unexpected(std::move(ok.error()));
    if (task.model)
        if (auto ok = store::validate_model(*task.model); !ok) return std::unexpected(Error::invalid(ok.error()));
    if (task.skill)
        if (auto ok = skill_readable(home, *task.skill); !ok)
            return std::unexpected(Error::invalid(fmt::format("skill attaché : {}", ok.error())));
    return {};
}

} // namespace dudove::tasks
