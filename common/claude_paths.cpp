#include "common/claude_paths.hpp"

#include <system_error>

#include "common/text.hpp"

namespace common::claude_paths {

namespace fs = std::filesystem;

namespace {

std::string strip_verbatim(std::string text) {
    if (text.size() > 7 && text.starts_with("\\\\?\\UNC\\")) return "\\\\" + text.substr(8);
    if (text.size() >= 4 && text.starts_with("\\\\?\\")) return text.substr(4);
    return text;
}

} // namespace

std::string project_dir_name(const fs::path& cwd) {
    const std::string text = text::utf8_lossy(strip_verbatim(text::utf8_lossy(cwd.native())));
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const char32_t c = text::next_scalar(text, pos);
        const bool keep = (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
        out.push_back(keep ? static_cast<char>(c) : '-');
    }
    return out;
}

fs::path predict_jsonl_path(const fs::path& transcripts, const fs::path& cwd, std::string_view session) {
    const std::string file = std::string(session) + ".jsonl";
    const fs::path predicted = transcripts / project_dir_name(cwd) / file;
    std::error_code ec;
    if (fs::exists(predicted, ec)) return predicted;
    if (session.empty()) return predicted;
    fs::directory_iterator it(transcripts, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const fs::path candidate = it->path() / file;
        std::error_code file_ec;
        if (fs::is_regular_file(candidate, file_ec)) return candidate;
    }
    return predicted;
}

} // namespace common::claude_paths
