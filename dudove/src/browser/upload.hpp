#pragma once
// Files an agent puts into a page's file field: read by content, digested the way the owner is
// shown them, copied into an owner-only staging folder with images re-encoded to their pixels
// alone, and removed once the page no longer needs them.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/fd.hpp"
#include "common/json.hpp"

namespace dudove::browser {

namespace fs = std::filesystem;

// What the first bytes say a file is.
enum class Media : std::uint8_t { Png = 0, Jpeg = 1, WebP = 2, Gif = 3, Mp4 = 4, Mov = 5, WebM = 6 };

struct FileSeen {
    std::string name; // the agent's path, shown: no control character, at most 120 characters
    std::string sha256;
    std::uint64_t size = 0;
    std::optional<Media> media;
    bool operator==(const FileSeen&) const = default;
};

struct UploadSeen {
    std::vector<FileSeen> files;
    std::string digest; // over the names, sizes and digests; not the kinds
    bool operator==(const UploadSeen&) const = default;

    static UploadSeen make(std::vector<FileSeen> rows);
    std::string names() const;
    std::vector<std::string> lines() const;
};

struct Staged {
    fs::path dir;
    std::vector<fs::path> files;
};

namespace upload {

inline constexpr std::uint64_t file_max = 536'870'912;
inline constexpr std::uint64_t waiting_max = 2'147'483'648;
inline constexpr std::int64_t staging_ttl_ms = 1'800'000;
inline constexpr std::uint64_t image_keep_max = 67'108'864;
inline constexpr std::size_t chunk = 65'536;
inline constexpr int jpeg_quality = 92;

struct Opened {
    common::UniqueFd file;
    std::uint64_t size = 0;
    std::string shown;
};

struct Digested {
    std::string sha256;
    std::uint64_t size = 0;
    std::optional<Media> media;
    std::optional<std::string> image; // the bytes of an image up to 64 MiB
};

std::expected<std::vector<std::string>, std::string> paths_arg(const common::json::Json& args);
std::string shown_path(std::string_view path);
std::expected<Opened, std::string> open(const fs::path& workspace, std::string_view path);
std::optional<Media> sniff(std::string_view head);
// One pass: hashes, keeps the head (and an image's bytes) and copies to `copy` when given.
std::expected<Digested, std::string> digest(Opened file, std::optional<int> copy);
// The verified kind: a video as sniffed; an image only when it decodes within the limits (a GIF
// never). The decoded, upright picture stays inside the staging.
std::optional<Media> verified(std::optional<Media> media, const std::optional<std::string>& bytes);
std::expected<UploadSeen, std::string> inspect(const fs::path& workspace, const std::vector<std::string>& paths);
std::expected<std::pair<Staged, UploadSeen>, std::string> stage(const fs::path& browser_dir, const fs::path& workspace,
                                                               const std::vector<std::string>& paths,
                                                               std::int64_t now_ms);
// The bytes of the staging folders younger than 30 minutes; older ones are removed.
std::uint64_t sweep(const fs::path& browser_dir, std::int64_t now_ms);
void remove_staged(const fs::path& dir);
// "512.0 Mio".
std::string mebibytes(std::uint64_t bytes);

} // namespace upload

} // namespace dudove::browser
