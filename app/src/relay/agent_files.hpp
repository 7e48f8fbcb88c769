#pragma once
// Files between the front end and the agents: an agent's file saved chunk by chunk into the
// user's Downloads under a safe and unique name, and files dropped on the app's window, claimed
// once each and then read by byte ranges, never through a link and never from the protected
// folders.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/fd.hpp"
#include "link/daemon_link.hpp"
#include "link/remote.hpp"

namespace app::relay::agent_files {

namespace fs = std::filesystem;

inline constexpr std::uint64_t MAX_FILE = 209'715'200;
inline constexpr std::size_t MAX_CHUNK = 1'048'576;
inline constexpr std::size_t MAX_NAME = 180;
inline constexpr int MAX_CANDIDATES = 999;

// Every byte but ASCII letters, digits and "-._~" as "%XX".
std::string pct(std::string_view text);
// The name filter: the last component, invisible and control characters dropped, the seven
// characters Windows and macOS refuse replaced, trimmed and cut to 180 characters.
std::string safe_file_name(std::string_view requested);

struct Chunk {
    std::string data;
    std::uint64_t size = 0;
    bool done = false;
    // The agent's copy may be run as a program (its "executable" member; a daemon without it: no).
    bool executable = false;
};
std::expected<Chunk, common::Error> parse_chunk(const link::ApiReply& reply);

struct Created {
    fs::path path;
    common::UniqueFd fd;
};
// The destination, created exclusively under the first free candidate name. A launcher's name, or
// any name of a `program`, gets ".download" after it, so that opening it from the file manager
// runs nothing.
std::expected<Created, common::Error> create_unique(const fs::path& downloads, std::string_view requested,
                                                  bool program = false);

// One request of the download; a test gives its own.
using Fetch = std::function<std::expected<link::ApiReply, common::Error>(const std::string& path)>;
// The saved path and its byte count.
std::expected<std::pair<fs::path, std::uint64_t>, common::Error> save_chunks(const Fetch& fetch, const std::string& route,
                                                                            const fs::path& downloads,
                                                                            std::string_view name);
// Downloads of the user, created when missing.
std::expected<fs::path, common::Error> downloads_dir();
// agents_file_save: the full path of the saved file.
std::expected<std::string, common::Error> save(const link::remote::Ctx& ctx, const std::optional<std::string>& machine,
                                             const std::string& agent, const std::string& path, const std::string& name);
std::expected<void, common::Error> mark_quarantine(const fs::path& path);

// One readable dropped file.
struct Dropped {
    fs::path path;
    bool copied = false;
    std::chrono::steady_clock::time_point expires;
};

inline constexpr std::chrono::seconds DROP_LIFE{1800};
inline constexpr std::size_t MAX_RANGE = 1'048'576;

// The home folder's ".ssh", "Library/Keychains", ".kestrune" and ".kestrune-agents", canonical.
std::vector<fs::path> denied_dirs();
// The size of the final path when both paths are no link and it is a regular file outside the
// protected folders (an app copy may be inside them).
std::expected<std::uint64_t, common::Error> check_readable(const fs::path& first, const fs::path& final, bool copied,
                                                         const std::vector<fs::path>& denied);

// The files dropped on the window during the app's run, and the tokens of their claims.
class DropRegistry {
public:
    void note(const std::string& dropped, Dropped entry);
    // {"token", "name", "size"} or {"name", "error"}.
    nlohmann::ordered_json claim(const std::string& path, const std::vector<fs::path>& denied,
                                 std::chrono::steady_clock::time_point now);
    // The bytes, Base64.
    std::expected<std::string, common::Error> read_range(const std::string& token, std::uint64_t offset, std::uint64_t len);

private:
    std::mutex drops_mu_;
    std::map<std::string, Dropped> drops_;
    std::mutex tokens_mu_;
    std::map<std::string, Dropped> tokens_;
};

// The window a drop landed on hears its paths through this event, {"paths": [...]}, once they are noted.
inline constexpr std::string_view DROPPED_EVENT = "files_dropped";

void note_native_drop(DropRegistry& drops, const std::vector<std::string>& paths);
std::vector<nlohmann::ordered_json> claim_drops(DropRegistry& drops, const std::vector<std::string>& paths);

} // namespace app::relay::agent_files
