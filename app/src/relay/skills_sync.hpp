#pragma once
// The shared skill library kept in step between this Mac's daemon and each remote machine by a
// three-way merge: the Mac's content, the machine's content and the fingerprint both last agreed
// on. A change made on one side only goes to the other, except that a machine's change is only
// proposed to the owner, who accepts it or keeps the Mac's version in a later run.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "link/daemon_link.hpp"
#include "link/remote.hpp"

namespace app::relay {
struct RelayState;
} // namespace app::relay

namespace app::relay::skills_sync {

// Machine id → (skill name → fingerprint last agreed with that machine).
using Bases = std::map<std::string, std::map<std::string, std::string>>;

struct Row {
    std::string name;
    std::int64_t modified_ms = 0;
};

// One machine's skill library.
class Library {
public:
    virtual ~Library() = default;
    virtual std::expected<std::vector<Row>, common::Error> list() = 0;
    virtual std::expected<std::string, common::Error> read(const std::string& name) = 0;
    // The content and the author of its latest version.
    virtual std::expected<std::pair<std::string, std::optional<std::string>>, common::Error> read_doc(const std::string& name) = 0;
    // False when the skill changed since it was read (409).
    virtual std::expected<bool, common::Error> write(const std::string& name, const std::string& content,
                                                   const std::optional<std::string>& base_sha) = 0;
    virtual bool lost() const = 0;
};

// A daemon's library over its verified link; once the link is lost no request goes out on it.
class Remote final : public Library {
public:
    // `machine`: the daemon's machine, none for this one; a write there carries its launch key.
    Remote(link::LinkInfo link, std::function<void()> on_lost, std::optional<std::string> machine = std::nullopt)
        : link_(std::move(link)), on_lost_(std::move(on_lost)), machine_(std::move(machine)) {}

    std::expected<std::vector<Row>, common::Error> list() override;
    std::expected<std::string, common::Error> read(const std::string& name) override;
    std::expected<std::pair<std::string, std::optional<std::string>>, common::Error> read_doc(const std::string& name) override;
    std::expected<bool, common::Error> write(const std::string& name, const std::string& content,
                                           const std::optional<std::string>& base_sha) override;
    bool lost() const override { return lost_; }

private:
    std::expected<link::ApiReply, common::Error> call(std::string_view method, const std::string& path,
                                              const std::optional<nlohmann::json>& body);
    void mark_lost(std::string_view why, std::string_view path);

    link::LinkInfo link_;
    std::function<void()> on_lost_;
    std::optional<std::string> machine_;
    bool lost_ = false;
};

struct Decisions {
    std::map<std::string, std::string> accept;
    std::map<std::string, std::string> keep;
};

struct Incoming {
    std::string name;
    std::string remote_sha;
    std::optional<std::string> local_sha;
    std::int64_t remote_modified_ms = 0;
    std::optional<std::string> remote_author;
    bool conflict = false;
    std::string content;
};

struct Report {
    std::vector<std::string> to_remote;
    std::vector<std::string> to_local;
    std::vector<std::pair<std::string, std::string>> conflicts;
    std::vector<std::string> errors;
    std::vector<Incoming> incoming;
    std::vector<std::string> kept;

    nlohmann::ordered_json to_json() const;
};

// Each machine's report of one run as JSON, or why that machine could not be linked.
std::map<std::string, std::expected<nlohmann::json, link::LinkError>> reports_json(
    const std::map<std::string, std::variant<Report, link::LinkError>>& run);

bool name_ok(std::string_view name);
// "/skills/{name}", or "{name:?} : nom de skill refusé".
std::expected<std::string, common::Error> name_path(std::string_view name);
std::string fingerprint(std::string_view content);

Report sync_pair(Library& local, Library& remote, std::map<std::string, std::string>& bases, const Decisions& decisions);

Bases load_bases(const std::filesystem::path& path);
std::expected<void, common::Error> save_bases(const std::filesystem::path& path, const Bases& bases);

// The command's "accept" and "keep" (each machine → skill → fingerprint) as one map.
std::map<std::string, Decisions> merge_decisions(const nlohmann::json* accept, const nlohmann::json* keep);

// One run of the skills sync with every registered machine, one at a time; the runs of the app
// never overlap.
std::expected<std::map<std::string, std::variant<Report, link::LinkError>>, common::Error> sync_skills(
    RelayState& relay, const link::remote::Ctx& ctx, const std::map<std::string, Decisions>& decisions);

} // namespace app::relay::skills_sync
