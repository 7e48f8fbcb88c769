/*
 * Turns the first bytes of a connection into a `Head`, or into an error text. `read_head` fixes
 * one deadline for the whole head and passes it to each `read_by`, so a client sending a byte at a
 * time gains no extra time. Once the blank line is found, the text before it goes to `parse_head`
 * and the bytes after it travel along untouched as `rest`. Nothing is shared between calls except
 * the socket and the receive timeout left set on it.
 */
#include "api/http.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/text.hpp"
#include "api/http_io.hpp"

namespace dudove::api {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Checked before each further read, so a buffer of exactly 16384 bytes still gets one more read
// and a head ending within it is accepted. Bytes past the blank line count too.
constexpr std::size_t HEAD_LIMIT = 16 * 1024;
constexpr std::size_t HEAD_READ = 2048;

} // namespace

std::expected<std::size_t, std::string> read_by(int fd, std::span<char> buf, Clock::time_point deadline) {
    // The cast drops fractions: with 0.9 ms left this gives 0, which counts as expired.
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left <= milliseconds(0)) return std::unexpected(std::string("échéance dépassée"));
    // What the client sent is usually there already: only a wait needs its timeout set.
    for (;;) {
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
        // Zero means the peer closed its side; it is returned as a success, and the caller must
        // tell it apart.
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(common::errno_text(errno));
        break;
    }
    if (!set_timeout(fd, SO_RCVTIMEO, std::min(left, MAX_READ_TIMEOUT))) return std::unexpected(common::errno_text(errno));
    for (;;) {
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(common::errno_text(errno));
    }
}

std::expected<Head, std::string> read_head(int fd, milliseconds deadline_after) {
    const auto deadline = Clock::now() + deadline_after;
    // The usual head arrives in one read: taken on the stack, so that a request never asks the
    // allocator for a read-sized block (each one makes glibc tidy its free lists).
    std::array<char, HEAD_READ> first;
    auto n = read_by(fd, first, deadline);
    if (!n) return std::unexpected(fmt::format("lecture de l'en-tête: {}", n.error()));
    if (*n == 0) return std::unexpected(std::string("connexion fermée avant la fin de l'en-tête"));
    std::string_view got(first.data(), *n);
    if (const std::size_t end = got.find("\r\n\r\n"); end != std::string_view::npos)
        return parse_head(got.substr(0, end), std::string(got.substr(end + 4)));
    std::string buf(got);
    // Backing up three bytes catches a blank line split across reads: if 100 bytes end in
    // "\r\n\r", the search resumes at 97 and finds it once "\n" arrives.
    std::size_t searched = buf.size() >= 3 ? buf.size() - 3 : 0; // the blank line cannot start before this
    for (;;) {
        if (buf.size() > HEAD_LIMIT) return std::unexpected(std::string("en-tête trop gros"));
        const std::size_t have = buf.size();
        buf.resize(have + HEAD_READ);
        n = read_by(fd, std::span<char>(buf.data() + have, HEAD_READ), deadline);
        if (!n) return std::unexpected(fmt::format("lecture de l'en-tête: {}", n.error()));
        if (*n == 0) return std::unexpected(std::string("connexion fermée avant la fin de l'en-tête"));
        buf.resize(have + *n);
        const std::size_t end = buf.find("\r\n\r\n", searched);
        if (end != std::string::npos) return parse_head(std::string_view(buf).substr(0, end), buf.substr(end + 4));
        searched = buf.size() - 3;
    }
}

std::expected<Head, std::string> parse_head(std::string_view raw, std::string rest) {
    // A head is nearly always valid UTF-8: only an invalid one is copied to be mended.
    std::string mended;
    // `raw` may now point into `mended`, which must therefore outlive every view below; `Head`
    // holds copies.
    if (!common::text::is_valid_utf8(raw)) raw = mended = common::text::utf8_lossy(raw);
    std::string_view view = raw;
    auto next_line = [&view]() {
        const std::size_t crlf = view.find("\r\n");
        std::string_view line = view.substr(0, crlf);
        view = crlf == std::string_view::npos ? std::string_view() : view.substr(crlf + 2);
        return line;
    };
    std::string_view request_line = next_line();
    std::array<std::string_view, 3> pieces;
    std::size_t count = 0;
    // Splits on single spaces, so "GET  /x HTTP/1.1" with two spaces yields "GET", "" and "/x",
    // and fails the version check. Anything after a third space is dropped.
    for (std::string_view rl = request_line; count < pieces.size();) {
        const std::size_t sp = rl.find(' ');
        pieces[count++] = rl.substr(0, sp);
        if (sp == std::string_view::npos) break;
        rl.remove_prefix(sp + 1);
    }
    if (count < 3) return std::unexpected(std::string("ligne de requête invalide"));
    if (!pieces[2].starts_with("HTTP/1.")) return std::unexpected(std::string("version HTTP non gérée"));
    Head head{std::string(pieces[0]), std::string(pieces[1]), {}, std::move(rest)};
    head.headers.reserve(8); // a client's usual few, without a pass to count them
    while (!view.empty()) {
        const std::string_view line = next_line();
        // The first colon separates, so "Host: localhost:80" keeps its port in the value. Repeated
        // names stay as separate entries, in the order received.
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        head.headers.push_back(Header{std::string(common::text::trim(line.substr(0, colon))),
                                      std::string(common::text::trim(line.substr(colon + 1)))});
    }
    return head;
}

} // namespace dudove::api
