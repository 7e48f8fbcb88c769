/*
 * Reads the stderr of a `claude` to its end and logs it line by line, masked and bounded.
 * drain_stderr hands each chunk to StderrLog, which joins lines split across reads, then calls
 * finish for a last line that had no newline. Reading goes on past the logging limit, so the child
 * does not block on a full pipe.
 */
#include "runner/drain.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/error.hpp"
#include "common/log.hpp"
#include "common/redact.hpp"
#include "common/text.hpp"
#include "common/thread.hpp"

namespace dudove::runner {

namespace {

constexpr std::size_t LINE_BYTES = 2000; // collected of one line; the rest of it is dropped
constexpr std::size_t LINE_CHARS = 500;  // logged of one line, once masked
constexpr std::size_t LOGGED_LINES = 200;

class StderrLog {
public:
    StderrLog(std::string_view label, std::uint64_t gen) : label_(label), gen_(gen) {}

    void feed(std::string_view bytes) {
        while (!bytes.empty()) {
            auto nl = bytes.find('\n');
            std::string_view piece = bytes.substr(0, nl);
            // Caps memory however long the line is: with 1990 bytes held, a 50-byte piece adds
            // only 10, and the rest is skipped up to the newline.
            if (line_.size() < LINE_BYTES) line_.append(piece.substr(0, LINE_BYTES - line_.size()));
            if (nl == std::string_view::npos) return;
            flush();
            bytes.remove_prefix(nl + 1);
        }
    }
    void finish() {
        if (!line_.empty()) flush();
    }

private:
    void flush() {
        ++lines_;
        if (lines_ <= LOGGED_LINES) {
            // Masking comes before the cut to LINE_CHARS, so it sees all that was collected. The
            // byte cap can split a character, hence the lossy conversion.
            std::string text = common::redact::redact(common::text::utf8_lossy(line_));
            common::log::warn("stderr de claude",
                              {{"agent", label_}, {"gen", gen_}, {"line", common::text::take_scalars(text, LINE_CHARS)}});
        } else if (lines_ == LOGGED_LINES + 1) {
            common::log::warn("stderr de claude : 200 lignes, la suite n'est plus journalisée",
                              {{"agent", label_}, {"gen", gen_}});
        }
        line_.clear();
    }

    // A view, so the caller's label must outlive the drain.
    std::string_view label_;
    std::uint64_t gen_;
    std::string line_;
    std::size_t lines_ = 0;
};

} // namespace

void drain_stderr(std::string_view label, std::uint64_t gen, common::UniqueFd err, std::stop_token stop) {
    common::StoppableRead read(std::move(stop));
    StderrLog out(label, gen);
    char buf[8192];
    for (;;) {
        ssize_t n = read(err.get(), buf, sizeof buf);
        if (n > 0) {
            out.feed(std::string_view(buf, static_cast<std::size_t>(n)));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0)
            common::log::warn("lecture de stderr interrompue",
                              {{"agent", label}, {"gen", gen}, {"error", common::errno_text(errno)}});
        out.finish();
        return;
    }
}

} // namespace dudove::runner
