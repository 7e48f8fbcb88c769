#pragma once
// Files of an agent's workspace, opened without ever following a link: every name is resolved
// relative to an open folder handle, so a link or a rename racing the check cannot lead outside.
#include <sys/stat.h>
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/fd.hpp"

namespace dudove::telegram::media {

namespace fs = std::filesystem;

// A refusal with the API status it maps to (403 outside the rules, 404 missing, 422 invalid,
// 500 internal).
struct Refusal {
    int status = 500;
    std::string text;
    bool operator==(const Refusal&) const = default;
};

// A read-only handle on a regular file with a single link, and its metadata.
struct Confined {
    common::UniqueFd file;
    struct stat meta {};
};

// The workspace-relative form of `path`: trimmed; an absolute path must lie inside the workspace
// (as given, or in its canonical form); no empty, ".", ".." or ".claude" component.
std::expected<std::string, Refusal> ws_relative(const fs::path& workspace, std::string_view path);

// Opens `path` inside the workspace, component by component, refusing links, non-folders on the
// way, files that are not regular and files with several hard links. The caller owns the handle.
std::expected<Confined, Refusal> open_confined(const fs::path& workspace, std::string_view path);

// The refusal for an OS error met while opening `component`.
Refusal open_refusal(int err, std::string_view component);

// openat(2) without following a link in the last component, close-on-exec; no folder handle
// means relative to the current folder. The raw errno on failure.
std::expected<common::UniqueFd, int> open_at(std::optional<int> dir, std::string_view name, int flags,
                                             mode_t mode = 0);

// The name as a C string; EINVAL when it holds a NUL byte (it would silently cut the name).
std::expected<std::string, int> c_name(std::string_view name);

} // namespace dudove::telegram::media
