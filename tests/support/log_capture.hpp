#pragma once
// Routes the default logger to memory for the life of one object. Lines read "level message
// fields" and may be read while other threads still log.
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <memory>
#include <chrono>
#include <mutex>
#include <thread>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

class LogCapture {
public:
    LogCapture() : previous_(spdlog::default_logger()) {
        logger_ = std::make_shared<spdlog::logger>("capture", sink_);
        logger_->set_level(spdlog::level::debug);
        sink_->set_pattern("%l %v");
        spdlog::set_default_logger(logger_);
    }
    // spdlog's free functions log through a raw pointer to the default logger: a worker thread
    // still logging as the capture ends may hold ours, so it is kept alive for the process.
    ~LogCapture() {
        spdlog::set_default_logger(previous_);
        static std::mutex retired_mu;
        static std::vector<std::shared_ptr<spdlog::logger>> retired;
        std::lock_guard lock(retired_mu);
        retired.push_back(std::move(logger_));
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Lines holding `needle`.
    std::size_t count(std::string_view needle) const {
        auto lines = sink_->lines();
        return std::count_if(lines.begin(), lines.end(),
                             [&](const std::string& l) { return l.find(needle) != std::string::npos; });
    }
    // Lines holding `needle`, without their line end.
    // Waits until at least `times` lines hold `needle`.
    bool wait_for(std::string_view needle, std::chrono::milliseconds limit, std::size_t times = 1) const {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (count(needle) < times) {
            if (std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    std::vector<std::string> matching(std::string_view needle) const {
        std::vector<std::string> out;
        for (auto& l : sink_->lines()) {
            if (l.find(needle) == std::string::npos) continue;
            out.push_back(l.substr(0, l.find_last_not_of("\r\n") + 1));
        }
        return out;
    }
    // Every line so far, each with its line end.
    std::string text() const {
        std::string out;
        for (auto& l : sink_->lines()) out += l;
        return out;
    }
    void clear() { sink_->clear(); }

private:
    class Sink : public spdlog::sinks::base_sink<std::mutex> {
    public:
        std::vector<std::string> lines() {
            std::lock_guard lock(mutex_);
            return lines_;
        }
        void clear() {
            std::lock_guard lock(mutex_);
            lines_.clear();
        }

    protected:
        void sink_it_(const spdlog::details::log_msg& msg) override {
            spdlog::memory_buf_t buf;
            formatter_->format(msg, buf);
            lines_.emplace_back(buf.data(), buf.size());
        }
        void flush_() override {}

    private:
        std::vector<std::string> lines_;
    };

    std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<spdlog::logger> previous_;
};

} // namespace test_support
