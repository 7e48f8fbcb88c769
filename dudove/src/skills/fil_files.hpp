#pragma once
// Files exchanged between the owner's app and an agent. The app uploads a file in chunks into the
// agent's inbox and may then attach it to a message: only a file one of the agent's own uploads
// placed, unchanged since, is accepted, and it is copied out of the workspace before anyone uses
// it. The app reads back, in chunks, only files the agent's message log refers to.
#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/home.hpp"
#include "common/crypto.hpp"
#include "common/error.hpp"
#include "common/fd.hpp"
#include "common/json.hpp"
#include "events/msg.hpp"
#include "base/media.hpp"

namespace dudove::fil_files {

namespace fs = std::filesystem;

using common::Error;

inline constexpr std::uint64_t FILE_MAX = 209'715'200;  // "200 Mo"
inline constexpr std::size_t CHUNK_MAX = 524'288;       // one upload chunk, one read
inline constexpr std::size_t RUNNING_MAX = 4;           // uploads in progress per agent
inline constexpr std::size_t DONE_MAX = 256;            // finished uploads remembered per agent
inline constexpr std::int64_t IDLE_MS = 3'600'000;      // an upload without a chunk for this long expires
inline constexpr std::int64_t GRANT_MS = 60'000;        // a read grant spares the log scan this long
inline constexpr std::size_t SCAN_LINES = 20'000;       // the log lines a read looks back on
inline constexpr std::size_t DISPLAY_MAX = 200;         // characters of a display name

// The name shown for a file: its last component (after "/" or "\"), no control characters, at
// most 200 characters, trimmed; "fichier" when nothing is left.
std::string display_name(std::string_view name);
// The MIME type of the name's extension, "application/octet-stream" when unknown.
std::string mime_of(std::string_view name);
// The lower-case extension of an audio file ("ogg" when its name has none usable); nothing for a
// file that is not audio.
std::optional<std::string> audio_ext(const events::FileRef& file);
// One safe file name: the last component, characters outside [A-Za-z0-9._-] as "_", its last 80
// characters, no leading "-" or "."; "fichier" when nothing but "_" remains.
std::string safe_name(std::string_view name);

// The newest file of the agent's message log (last 20 000 lines) with exactly that path.
std::optional<events::FileRef> referenced(const fs::path& agent_dir, std::string_view path);
// One chunk of a file of the agent's thread: {"data" (base64), "done", "mime", "size"}. Only a
// workspace file the agent's log refers to can be read, at most 512 KiB from `offset`.
std::expected<common::json::Json, Error> read_chunk(const home::Home& home, std::string_view agent,
                                                    std::string_view path, std::uint64_t offset, std::int64_t now_ms);

// The SHA-256 of the whole file behind `fd`, read from its start; the errno of a failed read.
std::expected<common::crypto::Digest, int> hash_file(int fd);
// The agent's uploads folder (created with mode 0700), opened without following a link.
std::expected<common::UniqueFd, Error> open_uploads_dir(const home::Home& home, std::string_view agent);
// Moves `name` out of the uploads folder into the upload trash under "<agent>-<6 hex>-<name>";
// the outcome is only logged.
void trash_part(int uploads_dir, std::string_view name, const fs::path& trash, std::string_view agent);
// Moves to the trash the part files of the folder that no upload in progress owns and that have
// not changed for an hour.
void sweep_disk(int uploads_dir, std::string_view agent, const std::vector<std::string>& running_parts,
                const fs::path& trash, std::int64_t now_ms);
// <home>/trash/fil-uploads
fs::path trash_dir(const home::Home& home);

// One chunk of an upload as the app sends it, `data` decoded.
struct Chunk {
    std::string upload_id;
    std::string name;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;
    bool last = false;
    std::string data;
};

// A snapshot of an attachment outside the workspace, opened read-write at its start.
struct Snapshot {
    fs::path path;
    common::UniqueFd file;
};

// An attachment that passed the check: the upload's record and the file opened in the inbox.
struct Attached {
    events::FileRef ref;
    common::UniqueFd file;
    std::uint64_t size = 0;
    common::crypto::Digest sha{};

    // Copies the file into one of the agent's three snapshot slots (the oldest is replaced),
    // refusing it when its content is no longer the upload's.
    std::expected<Snapshot, Error> snapshot(const home::Home& home, std::string_view agent) &&;
};

// The daemon's uploads in progress and the files they placed, in memory only.
class Uploads {
public:
    Uploads() = default;
    Uploads(const Uploads&) = delete;
    Uploads& operator=(const Uploads&) = delete;

    // Takes one chunk: {"ok", "received"}, and on the last chunk also "path", "size" and "mime"
    // of the file placed in the agent's inbox.
    std::expected<common::json::Json, Error> put(const home::Home& home, std::string_view agent, const Chunk& chunk,
                                                 std::int64_t now_ms);
    // The attachment at `path` ("inbox/<file>") when one of this agent's uploads placed it and it
    // is still that file (device, inode, size, one link).
    std::expected<Attached, Error> attachment(const home::Home& home, std::string_view agent,
                                              std::string_view path) const;

private:
    struct Partial {
        std::string name;
        std::uint64_t size = 0;
        std::uint64_t received = 0;
        std::int64_t last_ms = 0;
        common::crypto::Sha256 sha;
        common::UniqueFd dir;
        common::UniqueFd part;
        std::string part_name;
    };
    struct Done {
        events::FileRef ref;
        dev_t dev = 0;
        ino_t ino = 0;
        common::crypto::Digest sha{};
    };
    using Key = std::pair<std::string, std::string>; // agent, upload id

    void sweep(const fs::path& trash, std::int64_t now_ms);
    // Ends the upload: its part file goes to the trash.
    void abandon(std::map<Key, Partial>::iterator it, const fs::path& trash);

    mutable std::mutex mu_;
    std::map<Key, Partial> partial_;
    std::map<std::string, std::deque<Done>, std::less<>> done_;
};

} // namespace dudove::fil_files
