#include "shell/files.hpp"

#include <algorithm>
#include <array>
#include <filesystem>

#include "common/log.hpp"
#include "common/text.hpp"

namespace app::shell::files {

namespace fs = std::filesystem;

namespace {

// The text after the last "." of the file name; none for ".name" alone.
std::optional<std::string> extension_of(std::string_view path) {
    const std::string name = fs::path(path).filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

constexpr std::array TEXT{"c", "h", "md", "ts", "js", "rs", "py", "go", "kt", "sh", "rb", "txt", "tsx", "jsx",
                          "cpp", "hpp", "css", "yml", "xml", "zsh", "php", "lua", "vue", "mdx", "ini", "log",
                          "sql", "gql", "env", "csv", "tsv", "json", "java", "scss", "html", "yaml", "toml",
                          "bash", "fish", "conf", "lock", "swift", "astro", "svelte", "graphql", "gitignore"};
constexpr std::array IMAGE{"png", "jpg", "gif", "svg", "ico", "bmp", "jpeg", "webp"};
constexpr std::array VIDEO{"mp4", "mov", "avi", "webm"};

template <std::size_t N>
bool in(const std::array<const char*, N>& list, std::string_view ext) {
    return std::ranges::any_of(list, [&](const char* e) { return ext == e; });
}

} // namespace

std::string_view kind_of(std::string_view path) {
    const auto ext = extension_of(path);
    if (!ext || !common::text::is_valid_utf8(*ext)) return "text";
    const std::string lower = common::text::to_lower(*ext);
    if (in(TEXT, lower)) return "text";
    if (in(IMAGE, lower)) return "image";
    if (in(VIDEO, lower)) return "video";
    if (lower == "pdf") return "pdf";
    return "unknown";
}

Result file_kind(Ctx&, const Args& args) {
    const std::string& path = args.text("path");
    const auto kind = kind_of(path);
    common::log::debug("file_kind", {{"path", path}, {"kind", kind}});
    return Value(kind);
}

} // namespace app::shell::files
