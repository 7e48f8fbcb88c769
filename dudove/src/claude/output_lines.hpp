#pragma once
// claude's standard output cut into lines, with a bound on what one line may hold. A line past the
// bound goes on in a shortened form: every JSON string in it keeps only its first characters (never
// part of a character, of an escape or of a surrogate pair), so a result of any size still gives
// its beginning. A line still past the bound once shortened is dropped.
#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

namespace dudove::claude_cli {

// No output line of a `claude` is held longer than this: one runaway line must not take the
// daemon's memory.
inline constexpr std::size_t MAX_LINE_BYTES = 4 << 20;

class OutputLines {
public:
    enum class Kind { Whole, Shortened, Dropped };
    // One line, without its "\n" nor a "\r" before it (empty when dropped); false stops the reading.
    using OnLine = std::function<bool(std::string_view line, Kind kind)>;

    OutputLines(std::size_t max_bytes, std::size_t string_chars);

    // The next bytes of the output; false once `on_line` stopped the reading.
    bool feed(std::string_view bytes, const OnLine& on_line);
    // The end of the output: a last line without its "\n" still counts.
    bool finish(const OnLine& on_line);

    // The most memory the lines have held at once, in bytes.
    std::size_t peak_bytes() const { return peak_; }

private:
    enum class Mode { Whole, Shortening, Dropping };

    void take(std::string_view piece);
    void shorten(std::string_view bytes);
    void next_char();
    bool emit(const OnLine& on_line);

    std::size_t max_bytes_;
    std::size_t string_chars_;
    Mode mode_ = Mode::Whole;
    std::string line_;    // the line as read, while it stays within the bound
    std::string short_;   // the shortened line, past the bound
    // Where the shortening stands in the JSON text.
    bool in_string_ = false;
    bool keeping_ = true;
    std::size_t chars_ = 0;
    std::string escape_; // an escape being read: "\" and what follows, up to "\uXXXX"
    std::size_t peak_ = 0;
};

// Reads `fd` through an 8 KiB buffer into `lines` until the end of the output (its last line still
// counts), a read error, `on_line` asking to stop, or `stop` once nothing is left to read — or the
// readiness of `ends` (the writer's pidfd) once nothing is left to read.
void read_output(int fd, std::stop_token stop, OutputLines& lines, const OutputLines::OnLine& on_line, int ends = -1);

} // namespace dudove::claude_cli
