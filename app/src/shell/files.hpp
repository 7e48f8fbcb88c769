#pragma once
// The front end's file commands: listing, reading, classifying and writing files, the pickers,
// the stash of dropped and pasted content, and each project's layout and open files. Paths come
// from the front end and are used as given: the user's own files are what these commands are for.
// Project ids are checked before they become a folder.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shell/bridge.hpp"

namespace app::shell::files {

// "text", "image", "video", "pdf" or "unknown", from the name alone.
std::string_view kind_of(std::string_view path);
// By the extension, lower-cased; "application/octet-stream" for the rest.
std::string_view mime_of(std::string_view path);
// FNV-1a 64 of the text (lossy UTF-8) in 16 lower-case hexadecimal digits.
std::string content_hash(std::string_view bytes);
// "{short id}_{stem}.{extension}" for a dropped file.
std::string stash_name(std::string_view src, std::string_view short_id);

// The check of a list of open files: objects each holding a string `path`.
std::optional<std::string> is_open_files(const nlohmann::ordered_json& value);

Result list_dir(Ctx& ctx, const Args& args);
Result read_file(Ctx& ctx, const Args& args);
Result read_file_bytes_base64(Ctx& ctx, const Args& args);
Result file_kind(Ctx& ctx, const Args& args);
Result file_size(Ctx& ctx, const Args& args);
Result write_file(Ctx& ctx, const Args& args);
Result stash_dropped_file(Ctx& ctx, const Args& args);
Result stash_paste_as_attachment(Ctx& ctx, const Args& args);
Result load_layout(Ctx& ctx, const Args& args);
Result save_layout(Ctx& ctx, const Args& args);
Result load_open_files(Ctx& ctx, const Args& args);
Result save_open_files(Ctx& ctx, const Args& args);
Result open_folder(Ctx& ctx, const Args& args);
Result open_file(Ctx& ctx, const Args& args);
Result open_files_multi(Ctx& ctx, const Args& args);

} // namespace app::shell::files
