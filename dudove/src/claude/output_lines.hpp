#pragma once
// claude's standard output cut into lines, with a bound on what one line may hold. A line past the
// bound goes on in a shortened form: every JSON string in it keeps only its first characters (never
// part of a character, of an escape or of a surrogate pair), so a result of any size still gives
// its beginning. A line still past the bound once shortened is dropped.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace dudove::claude_cli {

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

} // namespace dudove::claude_cli
