#pragma once
// Lines read from a descriptor with a cap, so that one endless line costs no more than the cap: the
// reader of the JSON-lines servers of both programs.
#include <cstddef>
#include <expected>
#include <functional>
#include <string_view>

namespace common::lines {

// What the reader hands over: a line (its line feed removed, a carriage return kept), or the news
// that a line went past the cap, whose bytes were dropped unread. Answers false to stop reading.
struct Handlers {
    std::function<bool(std::string_view line)> line;
    std::function<bool()> too_long;
};

// Reads `fd` to its end; a last line without its line feed is still a line. Never keeps more than
// `cap` bytes of a line plus one read. Fails with the errno of a read that failed.
std::expected<void, int> read_capped(int fd, std::size_t cap, const Handlers& on);

} // namespace common::lines
