#pragma once
// The agent's "sessions.json": the Claude Code session its next `claude` resumes, the lineage of
// its sessions, the learning-review count, the renewals and the summary carried into the next
// session; and the copy of a session's transcript to the subscription folder it resumes under.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "base/home.hpp"

namespace dudove::runner {

namespace fs = std::filesystem;

struct Renewal {
    std::optional<std::string> from_session;
    std::int64_t at_ms = 0;
    std::string summary_file; // "summaries/{at_ms}.md", relative to the agent's folder
    std::uint64_t context_tokens = 0;
    std::uint64_t window = 0;
    bool operator==(const Renewal&) const = default;
};

struct Sessions {
    std::optional<std::string> current;
    std::vector<std::string> lineage;
    std::uint32_t since_review = 0;
    std::vector<Renewal> renewals;
    std::optional<std::string> carry_summary;
    bool operator==(const Sessions&) const = default;
};

fs::path sessions_path(const home::Home& home, std::string_view agent);
// Pretty JSON, keys in their declared order; "carry_summary" only when there is one.
std::string serialize(const Sessions& sessions);
std::expected<Sessions, common::Error> parse_sessions(std::string_view bytes);
// A missing file reads as the empty record; "sessions.json non lu : {}" or
// "sessions.json illisible : {}" otherwise.
std::expected<Sessions, common::Error> read_sessions(const home::Home& home, std::string_view agent);
// The file's one writer: under `lock`, reads afresh, applies `change` and writes the record back
// through the atomic writer (its bytes flushed, so a power loss leaves the old or the new file,
// never an empty one; its folder too unless only the review count moved). An unreadable file is
// never overwritten: the change is skipped with a warning.
void edit_sessions(const home::Home& home, std::string_view agent, std::mutex& lock,
                   const std::function<void(Sessions&)>& change);

// Copies the session's newest transcript into the Claude configuration folder the session is about
// to be resumed under (`target`, or the machine's default one). Never deletes a transcript: a
// replaced or unfinished copy goes to the trash.
void carry_transcript(const home::Home& home, const fs::path& workspace, std::string_view session,
                      const std::optional<fs::path>& target);

} // namespace dudove::runner
