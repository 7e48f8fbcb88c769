#include "common/bash_scan.hpp"

#include "common/bash_parser.hpp"

namespace common::bash_scan {

namespace {
bool read_all(std::string_view text, std::vector<Unit>& out, int depth, Scan* record) {
    std::size_t work = 0;
    Sink sink{out, true, work};
    Ranges* comments = nullptr;
    if (record) {
        sink.through = &record->looked_through;
        sink.words = &record->words;
        sink.bodies = &record->bodies;
        sink.written = &record->written;
        comments = &record->comments;
    }
    return read_level(text, sink, depth, comments);
}
} // namespace

bool read_into(std::string_view text, std::vector<Unit>& out, int depth) { return read_all(text, out, depth, nullptr); }

Scan scan(std::string_view line) {
    Scan result;
    if (line.size() > max_text) {
        result.complete = false;
        return result;
    }
    result.complete = read_all(line, result.units, 0, &result);
    return result;
}

std::string dequote(std::string_view word) {
    std::string out;
    std::size_t pos = 0;
    while (pos < word.size()) {
        char c = word[pos];
        if (c == '\\') {
            if (pos + 1 < word.size() && word[pos + 1] != '\n') out += word[pos + 1];
            pos += 2;
        } else if (c == '\'') {
            std::size_t close = word.find('\'', pos + 1);
            std::size_t end = close == std::string_view::npos ? word.size() : close;
            out.append(word.substr(pos + 1, end - pos - 1));
            pos = end + 1;
        } else if (c == '$' && pos + 1 < word.size() && word[pos + 1] == '\'') {
            pos += 2;
            ansi_c(word, pos, out);
        } else if (c == '$' && pos + 1 < word.size() && word[pos + 1] == '"') {
            ++pos;
        } else if (c == '"') {
            ++pos;
            while (pos < word.size() && word[pos] != '"') {
                char d = word[pos];
                if (d == '\\' && pos + 1 < word.size() &&
                    std::string_view("\"$\\`\n").find(word[pos + 1]) != std::string_view::npos) {
                    if (word[pos + 1] != '\n') out += word[pos + 1];
                    pos += 2;
                } else {
                    out += d;
                    ++pos;
                }
            }
            ++pos;
        } else {
            out += c;
            ++pos;
        }
    }
    return out;
}

} // namespace common::bash_scan
