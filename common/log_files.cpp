#include "common/log_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "common/file.hpp"
#include "common/log.hpp"
#include "common/thread.hpp"

namespace common::log_files {

std::string utc_day(spdlog::log_clock::time_point tp) {
    std::time_t t = spdlog::log_clock::to_time_t(tp);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::string Naming::file(std::string_view day) const { return prefix + std::string(day) + suffix; }

bool Naming::matches(std::string_view name) const {
    constexpr std::string_view day = "0000-00-00";
    if (name.size() != prefix.size() + day.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
        return false;
    for (std::size_t i = 0; i < day.size(); ++i) {
        const char c = name[prefix.size() + i];
        const bool digit = c >= '0' && c <= '9';
        if ((day[i] == '0') != digit) return false;
    }
    return true;
}


std::expected<std::shared_ptr<DailyFileSink>, Error> DailyFileSink::open(const fs::path& dir, Naming naming,
                                                                         spdlog::log_clock::time_point now) {
    std::shared_ptr<DailyFileSink> sink(new DailyFileSink(dir, std::move(naming)));
    if (auto opened = sink->roll_to(utc_day(now)); !opened) return std::unexpected(opened.error());
    return sink;
}

fs::path DailyFileSink::current_file() const { return dir_ / naming_.file(day_); }

std::expected<void, Error> DailyFileSink::roll_to(const std::string& day) {
    fs::path path = dir_ / naming_.file(day);
    // Logs hold paths, commands and session ids: the user's alone.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (!fd) return std::unexpected(Error::io(fmt::format("open {}: {}", log::quoted(path.native()), errno_text(errno))));
    fd_ = std::move(fd);
    day_ = day;
    prune();
    return {};
}

void DailyFileSink::prune() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (naming_.matches(name)) names.push_back(std::move(name));
    }
    if (names.size() <= naming_.keep) return;
    std::sort(names.begin(), names.end());
    for (std::size_t i = 0; i + naming_.keep < names.size(); ++i) ::unlink((dir_ / names[i]).c_str());
}

const std::string& DailyFileSink::day_of(spdlog::log_clock::time_point tp) {
    constexpr std::int64_t DAY = 86'400; // a UTC day in POSIX time, which has no leap seconds
    const std::int64_t secs = spdlog::log_clock::to_time_t(tp);
    const std::int64_t number = secs >= 0 ? secs / DAY : (secs - (DAY - 1)) / DAY;
    if (seen_day_.empty() || number != seen_day_number_) {
        seen_day_ = utc_day(tp);
        seen_day_number_ = number;
    }
    return seen_day_;
}

void DailyFileSink::sink_it_(const spdlog::details::log_msg& msg) {
    const std::string& day = day_of(msg.time);
    // A day whose file cannot be opened keeps the previous file rather than losing lines.
    if (day != day_) (void)roll_to(day);
    if (!fd_) return;
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    (void)file::write_all(fd_.get(), std::string_view(buf.data(), buf.size()));
}

void DailyFileSink::log_batch(std::span<const spdlog::details::log_msg_buffer> msgs) {
    std::lock_guard lock(mutex_);
    spdlog::memory_buf_t buf;
    auto put = [&] {
        if (fd_ && buf.size() > 0) (void)file::write_all(fd_.get(), std::string_view(buf.data(), buf.size()));
        buf.clear();
    };
    for (const auto& msg : msgs) {
        const std::string& day = day_of(msg.time);
        if (day != day_) {
            put();
            (void)roll_to(day);
        }
        formatter_->format(msg, buf);
    }
    put();
}

// Lines are queued by the threads that log and written by one thread. A thread that logs wakes
// the writer only when it sleeps with nothing queued; once awake, the writer lets the lines of
// the next moments gather so that one write carries them all.
class FlushGuard::Writer final : public spdlog::sinks::sink {
public:
    explicit Writer(std::shared_ptr<spdlog::sinks::sink> inner)
        : inner_(std::move(inner)), daily_(std::dynamic_pointer_cast<DailyFileSink>(inner_)) {}

    // Without its thread, lines are written in place.
    void start() {
        auto thread = spawn_owned("log-writer", [this](std::stop_token) { run(); });
        if (!thread) return;
        std::lock_guard lock(mu_);
        thread_ = std::move(*thread);
        running_ = true;
    }

    void log(const spdlog::details::log_msg& msg) override {
        bool wake;
        {
            std::unique_lock lock(mu_);
            if (!running_) {
                lock.unlock();
                inner_->log(msg);
                return;
            }
            queue_.emplace_back(msg);
            ++queued_;
            wake = asleep_ || queue_.size() == BATCH;
        }
        if (wake) wake_.notify_one();
    }

    // Asks for the queued lines to be written now; does not wait for it.
    void flush() override {
        {
            std::lock_guard lock(mu_);
            if (!running_) return inner_->flush();
            urgent_ = true;
        }
        wake_.notify_one();
    }

    void set_pattern(const std::string& pattern) override { inner_->set_pattern(pattern); }
    void set_formatter(std::unique_ptr<spdlog::formatter> f) override { inner_->set_formatter(std::move(f)); }

    // Writes out every line queued so far (waiting at most `limit`), then ends the thread.
    void close(std::chrono::milliseconds limit) {
        std::unique_lock lock(mu_);
        if (!running_) return;
        const std::uint64_t target = queued_;
        urgent_ = true;
        wake_.notify_one();
        done_.wait_for(lock, limit, [&] { return written_ >= target; });
        stopping_ = true;
        wake_.notify_one();
        lock.unlock();
        thread_.join();
    }

private:
    static constexpr std::size_t BATCH = 512;
    static constexpr std::chrono::milliseconds WINDOW{2};

    void run() {
        std::vector<spdlog::details::log_msg_buffer> batch;
        std::unique_lock lock(mu_);
        for (;;) {
            asleep_ = true;
            wake_.wait(lock, [&] { return !queue_.empty() || urgent_ || stopping_; });
            asleep_ = false;
            if (!urgent_ && !stopping_ && queue_.size() < BATCH)
                wake_.wait_for(lock, WINDOW, [&] { return urgent_ || stopping_ || queue_.size() >= BATCH; });
            urgent_ = false;
            if (!queue_.empty()) {
                batch.swap(queue_);
                const std::uint64_t upto = queued_;
                lock.unlock();
                write(batch);
                batch.clear();
                lock.lock();
                written_ = upto;
                done_.notify_all();
            }
            if (stopping_ && queue_.empty()) {
                // From now on lines are written in place, in the order they come.
                running_ = false;
                return;
            }
        }
    }

    void write(std::span<const spdlog::details::log_msg_buffer> batch) {
        try {
            if (daily_) {
                daily_->log_batch(batch);
            } else {
                for (const auto& msg : batch) inner_->log(msg);
                inner_->flush();
            }
        } catch (...) {
            // A line that cannot be written is lost, never the writer.
        }
    }

    std::shared_ptr<spdlog::sinks::sink> inner_;
    std::shared_ptr<DailyFileSink> daily_;
    std::mutex mu_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::vector<spdlog::details::log_msg_buffer> queue_;
    std::uint64_t queued_ = 0;
    std::uint64_t written_ = 0;
    bool running_ = false;
    bool asleep_ = false;
    bool urgent_ = false;
    bool stopping_ = false;
    std::jthread thread_;
};

FlushGuard::FlushGuard(std::shared_ptr<Writer> writer) : writer_(std::move(writer)) {}

FlushGuard::~FlushGuard() {
    // Bounded: a process on its way out must not hang on a stuck disk.
    writer_->close(std::chrono::seconds(2));
}

NonBlocking non_blocking(std::shared_ptr<spdlog::sinks::sink> sink, std::string logger_name) {
    auto writer = std::make_shared<FlushGuard::Writer>(std::move(sink));
    writer->start();
    auto logger = std::make_shared<spdlog::logger>(std::move(logger_name), writer);
    // Lines logged while the process is exiting are dropped quietly.
    logger->set_error_handler([](const std::string&) {});
    return NonBlocking{std::move(logger), std::make_unique<FlushGuard>(std::move(writer))};
}

} // namespace common::log_files
