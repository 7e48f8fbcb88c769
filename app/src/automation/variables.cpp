/*
 * Keeps the variables in one JSON array on disk and offers list, set and remove on it, with thin
 * shell handlers on top. There is no cache: a change loads the whole catalog, edits the list in
 * memory and writes the whole file back. Loading is strict, so a file that cannot be read or
 * parsed stops the change before anything is overwritten.
 */
#include "automation/variables.hpp"

#include <algorithm>
#include <filesystem>

#include "automation/record.hpp"
#include "base/log.hpp"
#include "base/storage.hpp"
#include "common/error.hpp"
#include "common/file.hpp"
#include "common/json.hpp"
#include "common/text.hpp"

namespace app::automation::variables {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view TARGET = "kestrune::variables";

// Fails only if the app folder cannot be determined; whether the file exists is left to the
// reader.
std::expected<fs::path, common::Error> file_path() {
    auto root = storage::kestrune_dir();
    if (!root) return std::unexpected(std::move(root.error()));
    return *root / "variables.json";
}

} // namespace

Ordered to_json(const Variable& v) {
    Ordered o = Ordered::object();
    o["key"] = v.key;
    o["value"] = v.value;
    o["description"] = v.description;
    o["created_ms"] = v.created_ms;
    o["updated_ms"] = v.updated_ms;
    return o;
}

// "key" and "value" are required texts. A description that yields no value becomes "" and a time
// that yields none becomes 0, while a field the record reader rejects fails the whole record.
std::expected<Variable, common::Error> from_json(const Ordered& o) {
    if (auto bad = record::not_object(o, "struct Variable")) return std::unexpected(common::Error::invalid(*bad));
    Variable v;
    // The pairs hold pointers into `v`, so one loop body reads and stores both required fields and
    // stops at the first error.
    for (auto [key, field] : {std::pair{"key", &v.key}, {"value", &v.value}}) {
        auto t = record::text(o, key);
        if (!t) return std::unexpected(t.error());
        *field = std::move(*t);
    }
    auto description = record::opt_text(o, "description");
    if (!description) return std::unexpected(description.error());
    v.description = description->value_or("");
    auto created = record::opt_u64(o, "created_ms");
    if (!created) return std::unexpected(created.error());
    v.created_ms = created->value_or(0);
    auto updated = record::opt_u64(o, "updated_ms");
    if (!updated) return std::unexpected(updated.error());
    v.updated_ms = updated->value_or(0);
    return v;
}

// A missing file and one with nothing but white space both mean an empty catalog. One bad record
// fails the whole load rather than being skipped, since the next save would otherwise drop it for
// good.
std::expected<std::vector<Variable>, common::Error> load_catalog() {
    auto path = file_path();
    if (!path) return std::unexpected(path.error());
    auto text = common::file::read_if_exists(*path);
    if (!text) return std::unexpected(common::Error::unreadable("read variables.json: " + common::errno_text(text.error())));
    if (!*text || common::text::trim(**text).empty()) return std::vector<Variable>{};
    auto doc = common::json::parse_ordered(**text);
    if (!doc) return std::unexpected(common::Error::unreadable("parse variables.json: " + doc.error()));
    if (!doc->is_array()) return std::unexpected(common::Error::unreadable("parse variables.json: invalid type: expected a sequence"));
    std::vector<Variable> list;
    for (const auto& item : *doc) {
        auto v = from_json(item);
        if (!v) return std::unexpected(common::Error::unreadable("parse variables.json: " + v.error().text));
        list.push_back(std::move(*v));
    }
    return list;
}

// Writes the records in the order given, which is how creation order survives: callers pass the
// list as loaded, not the sorted one from `list`.
std::expected<void, common::Error> save_catalog(const std::vector<Variable>& list) {
    auto path = file_path();
    if (!path) return std::unexpected(path.error());
    Ordered all = Ordered::array();
    for (const auto& v : list) all.push_back(to_json(v));
    if (auto written = storage::write_json(*path, all); !written) return std::unexpected(std::move(written.error()));
    return {};
}

std::expected<std::vector<Variable>, common::Error> list() {
    auto all = load_catalog();
    if (!all) return std::unexpected(all.error());
    std::ranges::stable_sort(*all, [](const Variable& a, const Variable& b) { return a.key < b.key; });
    return all;
}

// Updates the variable of that key or appends a new one. Trimming serves only the emptiness test:
// the key is stored as given, so " a" and "a" are two variables.
std::expected<Variable, common::Error> set(const std::string& key, std::string value, std::optional<std::string> description) {
    if (common::text::trim(key).empty()) return std::unexpected(common::Error::invalid("key cannot be empty"));
    auto all = load_catalog();
    if (!all) return std::unexpected(all.error());
    const std::uint64_t now = record::now_ms();
    Variable stored;
    // The record is changed in place, which keeps its position and its created_ms. If the file
    // holds the key twice, the first one is updated.
    if (auto it = std::ranges::find(*all, key, &Variable::key); it != all->end()) {
        it->value = std::move(value);
        // No description given means keep the old one; an empty string clears it.
        if (description) it->description = std::move(*description);
        it->updated_ms = now;
        stored = *it;
    } else {
        stored = {.key = key, .value = std::move(value), .description = description.value_or(""), .created_ms = now, .updated_ms = now};
        all->push_back(stored);
    }
    if (auto saved = save_catalog(*all); !saved) return std::unexpected(saved.error());
    // The key alone is logged, not the value.
    log::info(TARGET, "set_variable", {{"key", key}});
    return stored;
}

// Erases every record with that key, duplicates included. An unknown key is an error, and the file
// is then not written.
std::expected<void, common::Error> remove(std::string_view key) {
    auto all = load_catalog();
    if (!all) return std::unexpected(all.error());
    if (std::erase_if(*all, [&](const Variable& v) { return v.key == key; }) == 0)
        return std::unexpected(common::Error::not_found("no variable " + std::string(key)));
    if (auto saved = save_catalog(*all); !saved) return std::unexpected(saved.error());
    log::info(TARGET, "delete_variable", {{"key", key}});
    return {};
}

// The handlers turn results into JSON and pass errors on unchanged; this one gives the sorted
// order, not the file's.
shell::Outcome list_variables(shell::Ctx&, const shell::Args&) {
    auto all = list();
    if (!all) return std::unexpected(all.error());
    shell::Value out = shell::Value::array();
    for (const auto& v : *all) out.push_back(to_json(v));
    return out;
}

shell::Outcome set_variable(shell::Ctx&, const shell::Args& args) {
    auto v = set(args.text("key"), args.text("value"), args.opt_text("description"));
    if (!v) return std::unexpected(v.error());
    return to_json(*v);
}

shell::Outcome delete_variable(shell::Ctx&, const shell::Args& args) {
    if (auto done = remove(args.text("key")); !done) return std::unexpected(done.error());
    // Success has nothing to report, so the answer is JSON null.
    return shell::Value(nullptr);
}

shell::Outcome variables_path(shell::Ctx&, const shell::Args&) {
    auto path = file_path();
    if (!path) return std::unexpected(path.error());
    // A path may hold bytes that are not UTF-8, which a JSON string cannot carry, so the text may
    // differ from the real path in such a case.
    return shell::Value(common::text::utf8_lossy(path->native()));
}

} // namespace app::automation::variables
