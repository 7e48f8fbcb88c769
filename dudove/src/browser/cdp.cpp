/*
 * Runs a Chromium child and talks to it over two pipes, one NUL-terminated JSON message at a time.
 * spawn_program starts the child and two threads: read_loop cuts the reply pipe into frames, which
 * handle_frame routes to a waiting caller by id or to the event queue, while drain_stderr empties
 * the error output. Callers enter through send or send_nowait, which encode a frame and write it
 * under one lock; send then sleeps on its ReplySlot. The alive flag and the map of pending replies
 * link both sides, and the order in which they are touched keeps a caller from waiting on a reader
 * that has ended. Stopping works by killing the child: its pipes close, and the reader then
 * releases the waiters, reaps the process and ends the queue.
 */
#include "browser/cdp.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/redact.hpp"
#include "common/secret.hpp"
#include "common/text.hpp"
#include "common/thread.hpp"

namespace dudove::browser::cdp {

namespace {

using Clock = std::chrono::steady_clock;

// Both the size of one read and the capacity a frame buffer falls back to after a large frame:
// 1,048,576 bytes.
constexpr std::size_t READ_CHUNK = 1u << 20;
constexpr std::size_t STDERR_CHUNK = 8u << 10;
// Bounds only the write in send_nowait, which has no limit from its caller; running past it stops
// Chromium, see write_frame.
constexpr auto NOWAIT_LIMIT = std::chrono::seconds(5);

common::Error cdp_error(std::string text) { return backend_error(std::move(text)); }
const char* const CHROME_STOPPED = "cdp: Chrome arrêté";

// Thins out repeated log lines: a counter passes at 1, 2, 4, 8 and so on, so 1000 dropped events
// give 10 lines. 8 & 7 is 0 and passes, 6 & 5 is 4 and does not; zero is excluded by the first
// test.
bool is_pow2(std::uint64_t n) { return n && !(n & (n - 1)); }

// Zeros over the whole capacity, then empty: the bytes beyond the frame's end held earlier frames.
void wipe_capacity(std::string& s) {
    // Growing a string to its own capacity never reallocates, so the wipe that follows works on
    // the very block that held the data.
    s.resize(s.capacity());
    common::secret::wipe(s);
    s.clear();
}

// O_CLOEXEC is set in the same call that creates the pipe, so a child started meanwhile by another
// thread cannot inherit these ends and keep the pipe open.
std::expected<void, std::string> make_pipe(int fds[2]) {
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected("cdp: tube impossible (" + common::errno_text(errno) + ")");
    return {};
}

// Appends without leaving a copy behind: a grown buffer's old bytes are zeroed before they go back.
void append_wiped(std::string& s, std::string_view more) {
    // A plain append would reallocate by itself and free the old block with its content intact.
    // Capacity at least doubles, so a large frame built from many reads is copied only a few
    // times. `more` must not point into `s`, whose bytes are zeroed before the append.
    if (s.size() + more.size() > s.capacity()) {
        std::string bigger;
        bigger.reserve(std::max(s.capacity() * 2, s.size() + more.size()));
        bigger.append(s);
        wipe_capacity(s);
        s.swap(bigger);
    }
    s.append(more);
}

// A handled frame: its bytes zeroed; a buffer grown past 1 MiB for a large frame is given back.
// What lies beyond the frame's end was zeroed with the frames before it.
void finish_frame(std::string& frame) {
    common::secret::wipe(frame.data(), frame.size());
    frame.clear();
    if (frame.capacity() > READ_CHUNK) {
        std::string fresh;
        fresh.reserve(READ_CHUNK);
        frame.swap(fresh);
    }
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A "\uXXXX" at `pos`: its code unit.
std::optional<unsigned> read_unicode_escape(std::string_view s, std::size_t pos) {
    if (pos + 6 > s.size() || s[pos] != '\\' || s[pos + 1] != 'u') return std::nullopt;
    unsigned v = 0;
    for (std::size_t i = 2; i < 6; ++i) {
        int h = hex_value(s[pos + i]);
        if (h < 0) return std::nullopt;
        v = v * 16 + static_cast<unsigned>(h);
    }
    return v;
}

// Runs on its own thread until the pipe closes. The pipe has to be emptied even though its text is
// not kept: once it was full, Chromium would block on its next write to stderr.
void drain_stderr(common::UniqueFd fd) {
    std::uint64_t lines = 0, bytes = 0, errors = 0;
    std::string buf(STDERR_CHUNK, '\0');
    std::string line;
    // Lines are only searched for known markers and counted, never logged, since they may quote
    // page content.
    auto handle = [&] {
        ++lines;
        bytes += line.size();
        if (line.find("No usable sandbox!") != std::string::npos)
            common::log::error("navigateur: Chromium refuse de démarrer sans bac à sable (espaces de noms interdits ?) — "
                               "relance « Navigateur pour les agents » dans l'installation du serveur");
        if (line.find(":FATAL") != std::string::npos || line.find(":ERROR") != std::string::npos) {
            if (is_pow2(++errors))
                common::log::debug("navigateur: Chromium signale des erreurs (contenu jamais journalisé)",
                                   {{"errors", errors}});
        }
        wipe_capacity(line);
    };
    for (;;) {
        ssize_t n = ::read(fd.get(), buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::string_view got(buf.data(), static_cast<std::size_t>(n));
        while (!got.empty()) {
            auto nl = got.find('\n');
            if (nl == std::string_view::npos) {
                // A line cut by the end of a read stays in `line` and is completed by the next
                // one: "ab" then "c\n" is handled once, as "abc".
                line.append(got);
                break;
            }
            line.append(got.substr(0, nl));
            handle();
            got.remove_prefix(nl + 1);
        }
        common::secret::wipe(buf.data(), static_cast<std::size_t>(n));
    }
    // The last line may come without its newline when Chromium dies.
    if (!line.empty()) handle();
    common::log::info("navigateur: sortie d'erreur de Chromium close",
                      {{"lines", lines}, {"bytes", bytes}, {"errors", errors}});
}

// What the reader thread owns or shares. It holds the shared pieces and not the PipeTransport
// itself: a reference to the transport would keep it alive as long as the thread runs, and the
// destructor that ends the thread would never start.
struct ReaderState {
    common::UniqueFd fd;
    std::shared_ptr<EventQueue> queue;
    std::shared_ptr<PendingReplies> pending;
    std::shared_ptr<std::atomic<bool>> alive, overflow;
    std::shared_ptr<ChildHandle> child;
};

// Reads through a 1 MiB buffer; the bytes handed out are zeroed before the next refill.
class FrameReader {
public:
    explicit FrameReader(int fd) : fd_(fd), buf_(READ_CHUNK, '\0') {}
    ~FrameReader() { common::secret::wipe(buf_); }
    enum class Got { Frame, Oversized, End, Error };

    // Bytes up to and including the next NUL into `frame`, at most MAX_FRAME + 1.
    Got next(std::string& frame, std::uint64_t& discarded, int& err) {
        // On Frame, `frame` ends with its NUL. On End, `discarded` is nonzero only if an oversized
        // frame was being skipped; a normal frame cut short leaves it at 0.
        frame.clear();
        for (;;) {
            if (pos_ == len_ && !refill(err)) return err ? Got::Error : Got::End;
            std::string_view avail(buf_.data() + pos_, len_ - pos_);
            // Room counts the NUL, so a payload of exactly MAX_FRAME bytes, 67,108,864, still fits
            // with its terminator. One byte more fills the buffer without a NUL and leads to the
            // skipping below. Room never reaches 0 here because the loop breaks as soon as the
            // buffer is full.
            const std::size_t room = MAX_FRAME + 1 - frame.size();
            auto nul = avail.substr(0, std::min(room, avail.size())).find('\0');
            if (nul != std::string_view::npos) {
                append_wiped(frame, avail.substr(0, nul + 1));
                pos_ += nul + 1;
                return Got::Frame;
            }
            std::size_t take = std::min(room, avail.size());
            append_wiped(frame, avail.substr(0, take));
            pos_ += take;
            if (frame.size() == MAX_FRAME + 1) break;
        }
        // Too large: what follows, up to the next NUL, is read and thrown away in chunks.
        discarded = frame.size();
        // The partial frame is released before skipping, so memory stays bounded however long the
        // message is. The skipping must go on to the NUL: stopping earlier would make the rest of
        // the message look like a new frame.
        finish_frame(frame);
        for (;;) {
            if (pos_ == len_ && !refill(err)) return err ? Got::Error : Got::End;
            std::string_view avail(buf_.data() + pos_, len_ - pos_);
            auto nul = avail.find('\0');
            std::size_t take = nul == std::string_view::npos ? avail.size() : nul + 1;
            // The count includes the NUL: a payload of 67,108,865 bytes is reported as 67,108,866.
            discarded += take;
            pos_ += take;
            if (nul != std::string_view::npos) return Got::Oversized;
        }
    }

private:
    bool refill(int& err) {
        // Called only when everything in the buffer has been handed out, so no unread byte is lost
        // by the wipe.
        common::secret::wipe(buf_.data(), len_);
        pos_ = len_ = 0;
        for (;;) {
            ssize_t n = ::read(fd_, buf_.data(), buf_.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                err = errno;
                return false;
            }
            // Both end of stream and failure return false; a zero `err` is what tells the caller
            // it was a plain end.
            err = 0;
            if (n == 0) return false;
            len_ = static_cast<std::size_t>(n);
            return true;
        }
    }
    int fd_;
    std::string buf_;
    std::size_t pos_ = 0, len_ = 0;
};

void queue_event(ReaderState& st, CdpEvent ev, std::uint64_t& dropped) {
    // Copied before the event is moved into the queue, because the warning below still needs the
    // name.
    const std::string method = ev.method;
    switch (st.queue->push(std::move(ev))) {
    case EventQueue::Push::Queued:
        return;
    case EventQueue::Push::NoReceiver:
        return;
    case EventQueue::Push::Full:
        // The flag is read and cleared by take_resync, which tells the event loop that its picture
        // of the browser may have gaps. It is set for each dropped event, while the warning is
        // thinned out. A missing receiver sets nothing here.
        st.overflow->store(true);
        if (is_pow2(++dropped))
            common::log::warn("navigateur: file des évènements CDP pleine — évènement jeté (resynchronisation)",
                              {{"method", method}, {"dropped", dropped}});
        return;
    }
}

void handle_frame(ReaderState& st, std::string_view frame, std::uint64_t& dropped) {
    auto parsed = parse_frame(frame);
    if (!parsed) {
        // The frame does not parse, so the two fields are picked out of the raw bytes; the log
        // gets the method name and size but not the content.
        auto method = find_string_field(frame, "method");
        common::log::warn("navigateur: message CDP illisible ignoré",
                          {{"bytes", frame.size()}, {"error", parsed.error()}, {"method", method.value_or("?")}});
        // A paused request holds up its page until it is answered, so the event is passed on even
        // without its details. The receiver gets just the requestId and an "unreadable" mark,
        // enough to answer it.
        if (method == "Fetch.requestPaused") {
            if (auto id = find_string_field(frame, "requestId")) {
                CdpEvent ev{"Fetch.requestPaused", find_string_field(frame, "sessionId"),
                            Json{{"requestId", *id}, {"unreadable", true}}};
                if (st.queue->push(std::move(ev)) != EventQueue::Push::Queued) st.overflow->store(true);
            }
        }
        return;
    }
    Json& msg = *parsed;
    if (!msg.is_object()) return;
    // A frame with an unsigned id is a reply and is never treated as an event. If no slot waits
    // under that id, because send timed out or the command came from send_nowait, the reply is
    // dropped silently.
    if (auto id = msg.find("id"); id != msg.end() && id->is_number_unsigned()) {
        std::shared_ptr<ReplySlot> slot;
        {
            std::lock_guard lock(st.pending->mu);
            auto it = st.pending->waiting.find(id->get<std::uint64_t>());
            if (it != st.pending->waiting.end()) {
                // The slot leaves the map before it is filled, and the map's lock is released
                // before the slot's is taken. The shared pointer keeps the slot valid even if its
                // caller gives up at that moment.
                slot = std::move(it->second);
                st.pending->waiting.erase(it);
            }
        }
        if (slot) {
            std::lock_guard lock(slot->mu);
            slot->reply = std::move(msg);
            slot->cv.notify_all();
        }
        return;
    }
    if (auto m = msg.find("method"); m != msg.end() && m->is_string()) {
        CdpEvent ev;
        ev.method = m->get<std::string>();
        if (auto s = msg.find("sessionId"); s != msg.end() && s->is_string()) ev.session = s->get<std::string>();
        if (auto p = msg.find("params"); p != msg.end()) ev.params = std::move(*p);
        queue_event(st, std::move(ev), dropped);
    }
}

void read_loop(ReaderState st) {
    FrameReader reader(st.fd.get());
    std::string frame;
    frame.reserve(READ_CHUNK);
    std::uint64_t dropped = 0;
    for (;;) {
        std::uint64_t discarded = 0;
        int err = 0;
        auto got = reader.next(frame, discarded, err);
        if (got == FrameReader::Got::Error) {
            common::log::warn("navigateur: lecture du tube CDP impossible", {{"error", common::errno_text(err)}});
            break;
        }
        if (got == FrameReader::Got::End) {
            if (discarded)
                common::log::warn("navigateur: message CDP trop gros — jeté", {{"bytes", discarded}});
            break; // a frame cut by the end of the stream is neither parsed nor logged
        }
        if (got == FrameReader::Got::Oversized) {
            common::log::warn("navigateur: message CDP trop gros — jeté", {{"bytes", discarded}});
            continue;
        }
        // Got::Frame guarantees at least the NUL, so size() - 1 cannot wrap; an empty message
        // gives an empty view. Parsed values own their strings, so the buffer can be zeroed right
        // after.
        handle_frame(st, std::string_view(frame).substr(0, frame.size() - 1), dropped);
        finish_frame(frame);
    }
    // Leaving the loop can leave a partial frame in the buffer, which is wiped like a handled one.
    finish_frame(frame);
    // Must come before the map is emptied. A send that registers its slot before the lock below is
    // taken gets disconnected here; one that registers later finds the flag already false on its
    // second check. In the reverse order a slot could slip in between and wait out its whole
    // limit.
    st.alive->store(false);
    {
        std::lock_guard lock(st.pending->mu);
        for (auto& [id, slot] : st.pending->waiting) {
            // The one place where both locks are held together, map first and then slot. Code that
            // holds a slot's lock must therefore not take the map's.
            std::lock_guard slot_lock(slot->mu);
            slot->disconnected = true;
            slot->cv.notify_all();
        }
        st.pending->waiting.clear();
    }
    common::log::warn("navigateur: tube CDP fermé (Chromium arrêté)");
    st.fd.reset();
    // The reader can also end on a read error with Chromium still running, so this kills before it
    // waits.
    reap_child(*st.child, true);
    // Last on purpose: when pop returns nothing, the child has already been dealt with.
    st.queue->close_sender();
}

} // namespace

// ---- Event queue

EventQueue::Push EventQueue::push(CdpEvent event) {
    std::lock_guard lock(mu_);
    // After close_receiver, events are refused at once, so the queue cannot grow with nobody to
    // empty it.
    if (!receiver_) return Push::NoReceiver;
    const bool fetch = event.method == "Fetch.requestPaused" || event.method == "Fetch.authRequired";
    if (fetch) {
        fetch_.push_back(std::move(event));
    } else {
        // Only ordinary events count against the bound: with 1024 of them waiting the next is
        // refused, however many Fetch events are queued beside them.
        if (other_.size() >= EVENT_QUEUE) return Push::Full;
        other_.push_back(std::move(event));
    }
    cv_.notify_one();
    return Push::Queued;
}

std::optional<CdpEvent> EventQueue::pop() {
    std::unique_lock lock(mu_);
    // A closed sender wakes the wait but does not discard what is queued: remaining events still
    // come out, one per call, before the empty result.
    cv_.wait(lock, [&] { return !fetch_.empty() || !other_.empty() || !sender_; });
    // With both queues empty this picks other_, and the test below turns that into the end of the
    // stream.
    auto& from = !fetch_.empty() ? fetch_ : other_;
    if (from.empty()) return std::nullopt;
    CdpEvent ev = std::move(from.front());
    from.pop_front();
    return ev;
}

void EventQueue::close_sender() {
    std::lock_guard lock(mu_);
    sender_ = false;
    cv_.notify_all();
}

void EventQueue::close_receiver() {
    std::lock_guard lock(mu_);
    receiver_ = false;
    fetch_.clear();
    other_.clear();
}

// ---- Frames

void wipe_json(Json& value) {
    if (value.is_string()) {
        common::secret::wipe(value.get_ref<std::string&>());
    } else if (value.is_array() || value.is_object()) {
        for (auto& v : value) wipe_json(v);
    }
}

std::optional<std::string> encode_command(std::uint64_t id, std::string_view method, const Json& params,
                                          const std::optional<std::string>& session) {
    // The ordered type writes keys in the order of insertion; plain Json would sort them.
    nlohmann::ordered_json cmd;
    cmd["id"] = id;
    cmd["method"] = std::string(method);
    cmd["params"] = params;
    if (session) cmd["sessionId"] = *session;
    std::optional<std::string> out;
    try {
        // Invalid UTF-8 in a parameter becomes U+FFFD instead of making dump throw. dump also
        // escapes control characters, so the NUL added after it is the only one in the frame and
        // can serve as its end.
        out = cmd.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        out->push_back('\0');
    } catch (...) {
        out.reset();
    }
    // The ordered copy holds the params' strings too.
    std::function<void(nlohmann::ordered_json&)> wipe = [&](nlohmann::ordered_json& v) {
        if (v.is_string()) common::secret::wipe(v.get_ref<std::string&>());
        else if (v.is_structured())
            for (auto& x : v) wipe(x);
    };
    wipe(cmd);
    return out;
}

std::expected<Json, std::string> parse_frame(std::string_view frame) {
    // The strict parse is tried first, so the repair costs nothing for ordinary frames.
    auto first = common::json::parse(frame);
    if (first) return first;
    std::string repaired;
    // Each replacement is as long as the six bytes it stands in for, so the repaired text never
    // outgrows this reservation. No reallocation can then leave an unwiped copy behind.
    repaired.reserve(frame.size());
    std::size_t repairs = 0;
    for (std::size_t i = 0; i < frame.size();) {
        if (frame[i] != '\\') {
            repaired.push_back(frame[i++]);
            continue;
        }
        auto unit = read_unicode_escape(frame, i);
        if (unit && *unit >= 0xD800 && *unit <= 0xDBFF) {
            auto low = read_unicode_escape(frame, i + 6);
            if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
                repaired.append(frame.substr(i, 12));
                i += 12;
            } else {
                repaired.append("\\ufffd");
                ++repairs;
                i += 6;
            }
        } else if (unit && *unit >= 0xDC00 && *unit <= 0xDFFF) {
            repaired.append("\\ufffd");
            ++repairs;
            i += 6;
        } else {
            // Backslash and the byte after it together, so "\\\\ud800" stays an escaped backslash.
            repaired.push_back('\\');
            if (i + 1 < frame.size()) repaired.push_back(frame[i + 1]);
            i += 2;
        }
    }
    // Nothing was replaced, so a second parse would fail in the same way; the first error is
    // returned.
    if (!repairs) {
        wipe_capacity(repaired);
        return std::unexpected(first.error());
    }
    auto second = common::json::parse(repaired);
    wipe_capacity(repaired);
    if (!second) return std::unexpected(second.error());
    common::log::debug("navigateur: message CDP réparé (substituts UTF-16 isolés)",
                       {{"bytes", frame.size()}, {"repaired", repairs}});
    return second;
}

std::optional<std::string> find_string_field(std::string_view frame, std::string_view key) {
    // Matches compact JSON only: a space after the colon prevents a match. This is a byte search
    // that ignores nesting, and the first occurrence is the one used.
    const std::string pattern = "\"" + std::string(key) + "\":\"";
    auto at = frame.find(pattern);
    if (at == std::string_view::npos) return std::nullopt;
    // 128 characters and the closing quote. A value of 128 has its quote at index 128 and passes;
    // one of 129 shows no quote in this window and gives nothing, rather than a cut value.
    std::string_view rest = frame.substr(at + pattern.size(), 129);
    auto end = rest.find('"');
    if (end == std::string_view::npos || end == 0 || end > 128) return std::nullopt;
    std::string_view value = rest.substr(0, end);
    for (char c : value) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                  c == '_';
        if (!ok) return std::nullopt;
    }
    return std::string(value);
}

Result<Json> reply_result(std::string_view method, const Json& reply) {
    if (reply.is_object()) {
        // An "error" member wins over a "result". Its text is clipped and redacted before it goes
        // into the returned error, and the log line carries the method alone.
        if (auto e = reply.find("error"); e != reply.end()) {
            std::string message = "erreur";
            if (e->is_object())
                if (auto m = e->find("message"); m != e->end() && m->is_string()) message = m->get<std::string>();
            message = std::string(common::text::take_scalars(message, 160));
            common::log::debug("navigateur: CDP a répondu une erreur", {{"method", method}});
            return std::unexpected(
                cdp_error("cdp: " + std::string(method) + " : " + common::redact::redact(message)));
        }
        // Returns a copy, which is why send can wipe the reply afterwards. A reply with neither
        // member counts as success with a null value.
        if (auto r = reply.find("result"); r != reply.end()) return *r;
    }
    return Json(nullptr);
}

// ---- Child

void reap_child(ChildHandle& handle, bool wait) {
    std::lock_guard lock(handle.mu);
    // Once the child has been waited for, the kernel may give its pid to another process, so no
    // signal may be sent after that.
    if (handle.reaped) return;
    handle.child.kill_group(SIGKILL);
    // Without `wait`, `reaped` stays false: the caller only triggers the end, and the reader,
    // woken by the closing pipe, comes back with `wait` set to finish the work.
    if (!wait) return;
    handle.child.wait();
    handle.child.stdin_pipe().reset();
    handle.child.stdout_pipe().reset();
    handle.child.stderr_pipe().reset();
    handle.reaped = true;
    common::log::info("navigateur: Chromium arrêté et récupéré", {{"pid", handle.child.pid()}});
}

std::vector<std::string> chrome_args(const std::filesystem::path& profile) {
    // Chromium keeps the last value of a repeated switch, so an `extra` with its own
    // --disable-features replaces the list here instead of adding to it. The WebRTC policy keeps
    // its UDP traffic from going around a proxy, and the V8 flag limits the old heap to 512 MB.
    return {"--headless",
            "--remote-debugging-pipe",
            "--user-data-dir=" + profile.string(),
            "--no-first-run",
            "--no-default-browser-check",
            "--disable-background-networking",
            "--disable-component-update",
            "--disable-sync",
            "--disable-extensions",
            "--disable-features=Translate,MediaRouter,DnsOverHttps",
            "--enable-features=HttpsUpgrades",
            "--disable-quic",
            "--force-webrtc-ip-handling-policy=disable_non_proxied_udp",
            "--password-store=basic",
            "--mute-audio",
            "--hide-scrollbars",
            "--log-level=3",
            "--window-size=1280,800",
            "--js-flags=--max-old-space-size=512",
            "about:blank"};
}

// ---- Transport

Result<std::shared_ptr<PipeTransport>> PipeTransport::spawn_with(const std::filesystem::path& chrome,
                                                                 const std::filesystem::path& profile,
                                                                 const std::vector<std::string>& extra) {
    auto args = chrome_args(profile);
    args.insert(args.end(), extra.begin(), extra.end());
    return spawn_program(chrome, std::move(args));
}

Result<std::shared_ptr<PipeTransport>> PipeTransport::spawn_program(const std::filesystem::path& program,
                                                                    std::vector<std::string> args) {
    // Named from Chromium's side: it reads commands from the first pipe and writes replies and
    // events to the second. Each end goes into a UniqueFd at once, so the early returns below
    // close it.
    int cmd_fds[2], reply_fds[2];
    if (auto ok = make_pipe(cmd_fds); !ok) return std::unexpected(cdp_error(ok.error()));
    common::UniqueFd cmd_read(cmd_fds[0]), cmd_write(cmd_fds[1]);
    if (auto ok = make_pipe(reply_fds); !ok) return std::unexpected(cdp_error(ok.error()));
    common::UniqueFd reply_read(reply_fds[0]), reply_write(reply_fds[1]);
    int flags = ::fcntl(cmd_write.get(), F_GETFL);
    // Lets write_frame respect its deadline when the pipe is full. The two ends of a pipe have
    // separate status flags, so Chromium's reading end stays blocking.
    if (flags >= 0) ::fcntl(cmd_write.get(), F_SETFL, flags | O_NONBLOCK);

    common::process::Spec invocation;
    invocation.program = program.string();
    invocation.args = std::move(args);
    invocation.in = common::process::Stdio::Null;
    invocation.out = common::process::Stdio::Null;
    invocation.err = common::process::Stdio::Pipe;
    invocation.new_session = true;
    invocation.nice = 10;
    // The order matters: Chromium expects commands on descriptor 3 and answers on 4.
    invocation.pass_fds = {cmd_read.get(), reply_write.get()};
    auto child = common::process::spawn(invocation);
    if (!child) {
        common::log::error("navigateur: lancement de Chromium impossible", {{"error", child.error()}});
        return std::unexpected(cdp_error("lancement du navigateur impossible (" + child.error() + ")"));
    }
    // The parent must drop its copies of the child's ends. With reply_write still open the reader
    // would never see the end of the stream, and with cmd_read open a write to a dead Chromium
    // would not fail.
    cmd_read.reset();
    reply_write.reset();

    const pid_t pid = child->pid();
    errno = 0;
    int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(pid));
    common::log::info("navigateur: Chromium lancé (tube CDP, aucun port)", {{"pid", pid}, {"nice", nice}});

    std::shared_ptr<PipeTransport> t(new PipeTransport());
    t->pid_ = pid;
    // Taken out before the child moves into the handle, so the stderr thread owns this descriptor
    // and the resets in reap_child do not close it under a running read.
    common::UniqueFd err_pipe = std::move(child->stderr_pipe());
    t->child_ = std::make_shared<ChildHandle>();
    t->child_->child = std::move(*child);
    t->pending_ = std::make_shared<PendingReplies>();
    t->alive_ = std::make_shared<std::atomic<bool>>(true);
    t->overflow_ = std::make_shared<std::atomic<bool>>(false);
    t->queue_ = std::make_shared<EventQueue>();
    t->writer_ = std::move(cmd_write);

    // A failure here is tolerated, since commands work without this thread; without the reader no
    // reply could arrive, so that failure ends the launch.
    if (auto th = common::spawn_owned("chrome-stderr",
                                      [fd = std::move(err_pipe)](std::stop_token) mutable { drain_stderr(std::move(fd)); }))
        t->stderr_ = std::move(*th);

    ReaderState st{std::move(reply_read), t->queue_, t->pending_, t->alive_, t->overflow_, t->child_};
    auto reader = common::spawn_owned("cdp-reader", [st = std::move(st)](std::stop_token) mutable {
        read_loop(std::move(st));
    });
    if (!reader) {
        t->writer_.reset();
        return std::unexpected(cdp_error("cdp: fil de lecture impossible (" + reader.error() + ")"));
    }
    t->reader_ = std::move(*reader);
    return t;
}

PipeTransport::~PipeTransport() {
    if (alive_) alive_->store(false);
    // The kill has to precede the joins: both threads sit in blocking reads that end only when the
    // pipes close.
    if (child_) reap_child(*child_, false);
    {
        std::lock_guard lock(writer_mu_);
        writer_.reset();
    }
    // The killed group closes the pipes; both threads then end and are joined here.
    if (reader_.joinable()) reader_.join();
    if (stderr_.joinable()) stderr_.join();
}

void PipeTransport::shutdown() {
    // Returns without joining. Callers still waiting in send are released by the reader once it
    // sees the pipe close.
    alive_->store(false);
    reap_child(*child_, false);
}

EventReceiver PipeTransport::take_events() {
    std::lock_guard lock(events_mu_);
    if (events_taken_) {
        auto gone = std::make_shared<EventQueue>();
        // With its sender closed, the substitute queue makes recv return nothing at once instead
        // of blocking forever.
        gone->close_sender();
        return EventReceiver(std::move(gone));
    }
    events_taken_ = true;
    return EventReceiver(queue_);
}

Done PipeTransport::write_frame(std::string& bytes, Clock::time_point deadline) {
    // Held for the whole frame, including the polls: a pipe may accept only part of a long frame,
    // and another thread's bytes in the middle would corrupt both messages.
    std::unique_lock lock(writer_mu_);
    std::size_t done = 0;
    while (done < bytes.size()) {
        if (!writer_) return std::unexpected(cdp_error(CHROME_STOPPED));
        ssize_t n = common::process::write_no_sigpipe(writer_.get(), bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0) return std::unexpected(cdp_error(CHROME_STOPPED));
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(cdp_error(CHROME_STOPPED));
        auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) {
            lock.unlock();
            common::log::error("navigateur: Chromium ne lit plus ses commandes — arrêté");
            // Part of the frame may already be in the pipe, and there is no way to take it back or
            // to start a new frame cleanly after it. The connection is therefore given up as a
            // whole.
            alive_->store(false);
            reap_child(*child_, false);
            return std::unexpected(cdp_error("cdp: délai dépassé"));
        }
        // Rounded up, so 0.3 ms left polls for 1 ms; rounding down to 0 would spin. The result of
        // poll is not needed, as the next write shows whether there is room, an error or a passed
        // deadline.
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        pollfd p{writer_.get(), POLLOUT, 0};
        ::poll(&p, 1, static_cast<int>(std::min<long long>(ms, INT_MAX)));
    }
    return {};
}

Result<Json> PipeTransport::send(std::string_view method, const Json& params, const std::optional<std::string>& session,
                                 std::chrono::milliseconds limit) {
    if (!alive_->load()) return std::unexpected(cdp_error(CHROME_STOPPED));
    // One deadline covers both writing and waiting: with a limit of 10 s and a write that took 3
    // s, 7 s remain for the reply.
    const auto deadline = Clock::now() + limit;
    const std::uint64_t id = next_id_.fetch_add(1);
    auto slot = std::make_shared<ReplySlot>();
    {
        std::lock_guard lock(pending_->mu);
        // Registered before the frame is written, because the reply can arrive before write_frame
        // has even returned.
        pending_->waiting[id] = slot;
    }
    auto forget = [&] {
        std::lock_guard lock(pending_->mu);
        pending_->waiting.erase(id);
    };
    // Second check, now that the slot is in the map; it catches a reader that ended between the
    // first check and the registration.
    if (!alive_->load()) {
        forget();
        return std::unexpected(cdp_error(CHROME_STOPPED));
    }
    auto frame = encode_command(id, method, params, session);
    if (!frame) {
        forget();
        return std::unexpected(cdp_error("cdp: message impossible"));
    }
    auto wrote = write_frame(*frame, deadline);
    wipe_capacity(*frame);
    if (!wrote) {
        forget();
        return std::unexpected(wrote.error());
    }
    std::unique_lock lock(slot->mu);
    // The predicate is tested before sleeping, so a reply that came in earlier is not missed. On
    // success the reader has already removed the map entry, and forget is not needed.
    if (!slot->cv.wait_until(lock, deadline, [&] { return slot->reply.has_value() || slot->disconnected; })) {
        // The slot's lock is dropped before forget takes the map's; read_loop takes them in the
        // opposite order, and holding both here could deadlock.
        lock.unlock();
        forget();
        common::log::warn("navigateur: CDP sans réponse dans le délai", {{"method", method}});
        return std::unexpected(cdp_error("cdp: délai dépassé"));
    }
    if (!slot->reply) return std::unexpected(cdp_error(CHROME_STOPPED));
    Json reply = std::move(*slot->reply);
    lock.unlock();
    auto result = reply_result(method, reply);
    wipe_json(reply);
    return result;
}

// Registers no slot, so the reply, even an error from Chromium, is discarded by handle_frame.
// Success means only that the whole frame went into the pipe.
Done PipeTransport::send_nowait(std::string_view method, const Json& params, const std::optional<std::string>& session) {
    if (!alive_->load()) return std::unexpected(cdp_error(CHROME_STOPPED));
    const std::uint64_t id = next_id_.fetch_add(1);
    auto frame = encode_command(id, method, params, session);
    if (!frame) return std::unexpected(cdp_error("cdp: message impossible"));
    auto wrote = write_frame(*frame, Clock::now() + NOWAIT_LIMIT);
    wipe_capacity(*frame);
    return wrote;
}

} // namespace dudove::browser::cdp
