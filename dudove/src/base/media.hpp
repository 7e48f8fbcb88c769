#pragma once
// Files of an agent's workspace, opened without ever following a link: every name is resolved
// relative to an open folder handle, so a link or a rename racing the check cannot lead outside.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/fd.hpp"
#include "common/file.hpp"

namespace dudove::base::media {

namespace fs = std::filesystem;

// Refusals are `common::Error`s: forbidden outside the rules, not_found missing, invalid for a
// name or a file of the wrong shape, too_large over a cap, io for the system's own failures.
using common::Error;

// A read-only handle on a regular file with a single link, and its metadata.
struct Confined {
    common::UniqueFd file;
    struct stat meta {};
};

// The workspace-relative form of `path`: trimmed; an absolute path must lie inside the workspace
// (as given, or in its canonical form); no empty, ".", ".." or ".claude" component.
std::expected<std::string, Error> ws_relative(const fs::path& workspace, std::string_view path);

// Opens `path` inside the workspace, component by component, refusing links, non-folders on the
// way, files that are not regular and files with several hard links. The caller owns the handle.
std::expected<Confined, Error> open_confined(const fs::path& workspace, std::string_view path);

// The refusal for an OS error met while opening `component`.
Error open_refusal(int err, std::string_view component);

// The confined opens are common's: the app opens its own files the same way.
using common::file::c_name;
using common::file::open_at;

// Files larger than this are not sent to Telegram.
inline constexpr std::uint64_t SEND_MAX = 52'428'800;

// The workspace's `inbox` folder, created 0700 when missing; a link there is refused.
std::expected<common::UniqueFd, std::string> open_inbox(const fs::path& workspace);

// Writes `bytes` as a new inbox file "{number}-{clean name}" (a second, random name when that one
// is taken); the full path of the file. A write cut short moves the partial file to `partial_dir`.
std::expected<fs::path, std::string> save_inbox(const fs::path& workspace, const fs::path& partial_dir,
                                                std::string_view name, std::string_view bytes, std::int64_t number);

// Moves `source_name` of folder `source_dir` into the inbox without replacing anything, and checks
// that what landed there is the very file the caller holds open; "inbox/{final name}".
std::expected<std::string, std::string> place_in_inbox(int source_dir, std::string_view source_name,
                                                       const fs::path& workspace, std::string_view name,
                                                       std::int64_t number, int received);

// A private copy of the open file in a folder of its own under `sending_dir`, at most SEND_MAX
// bytes; a failed copy goes to `trash_dir` at once. The copy's path.
std::expected<fs::path, Error> copy_for_send(int file, std::string_view name, const fs::path& sending_dir,
                                             const fs::path& trash_dir);

// open_confined, then copy_for_send under the path's last component.
std::expected<fs::path, Error> snapshot_for_send(const fs::path& workspace, std::string_view path,
                                                 const fs::path& sending_dir, const fs::path& trash_dir);

} // namespace dudove::base::media
