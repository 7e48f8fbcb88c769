#pragma once
// The passes of this machine: a claimed request carried out by a confined one-shot run of the
// executor, or for a connection link by a call to the link service. The app's watcher prepares a
// pass, uploads its inputs by chunks, runs it, reads its view and outputs and closes it. Nothing
// of the registry outlives the daemon; the folders do, until the pass is closed.
//
// Three locks (the passes, the daily counter, the link configuration), each held for a lookup or
// an edit only, never two at once, never across file work, a run or an HTTP call.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/home.hpp"
#include "chief/kind.hpp"
#include "chief/link.hpp"
#include "chief/outputs.hpp"
#include "chief/queue.hpp"
#include "claude/pass.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "common/thread.hpp"

namespace dudove::chief::jobs {

inline constexpr std::size_t FILES_MAX = 8;
inline constexpr std::uint64_t FILE_MAX = 268'435'456;
inline constexpr std::uint64_t FILES_TOTAL_MAX = 536'870'912;
inline constexpr std::size_t PASSES_PER_DAY = 30;
inline constexpr std::int64_t DAY_MS = 86'400'000;
inline constexpr std::size_t NOTE_CHARS = 2000;
inline constexpr std::chrono::seconds PASS_LIMIT{3600};
inline constexpr std::size_t OUT_CHUNK = 524'288;

// The pass states of the view.
inline constexpr std::string_view PREPAREE = "preparee";
inline constexpr std::string_view EN_COURS = "en_cours";
inline constexpr std::string_view FAITE = "faite";
inline constexpr std::string_view ECHOUEE = "echouee";

struct Job {
    std::string besoin;
    std::string demandeur_nom;
    std::vector<queue::TaskFile> fichiers;
    std::vector<Output> sorties;
    std::vector<std::string> hotes_refuses;
    std::vector<std::string> hotes_signales;
    std::vector<std::string> livrables;
    std::optional<std::string> note;
    std::optional<Blocage> blocage;
    std::string etat{PREPAREE};
    Kind kind = Kind::autre;
    // A new preparation under the same id is a new pass: a thread of the old one records nothing.
    std::uint64_t generation = 0;
};

// Input file n of a pass, where it is staged, with what the request announced.
struct Input {
    std::filesystem::path path;
    std::uint64_t octets = 0;
    std::string sha256;
};

// One read of an output: the bytes from the offset, the output's size, and whether it ends there.
struct OutChunk {
    std::string data;
    std::uint64_t total = 0;
    bool eof = false;
};

// The kind of the one-shot passes the registry runs.
inline constexpr std::string_view PASS_KIND = "job";
// How long a stop waits for the cut passes to end before it cuts again.
inline constexpr std::chrono::milliseconds CUT_AGAIN{1000};

// What the registry reaches above its layer, bound by the daemon.
struct Wiring {
    // Runs one one-shot pass to its end on the calling thread.
    std::function<std::expected<oneshot::Outcome, common::Error>(const oneshot::OneShot&)> run_pass{};
    // Stops the claude of every pass `run_pass` is running; at the daemon's stop.
    std::function<void()> cut{};
    // "chief_task" for the pass (id) and the agent it concerns.
    std::function<void(std::string_view id, std::string_view agent)> emit{};
    // A line for the owner on the Chief's Telegram bot; true when it went.
    std::function<bool(std::string_view line)> tell{};
    common::Spawner spawn = common::spawn_owned;
};

// <home>/run/chief-jobs/<id>
std::filesystem::path stage(const home::Home& home, std::string_view id);
// "{n}-{name}": the path's last component with every character but ASCII letters, digits, "-",
// "." and "_" made "_", leading dots dropped.
std::string input_name(std::size_t n, std::string_view chemin);
// Bytes available to the daemon's user on the file system holding `path`; nothing when unknown.
std::optional<std::uint64_t> free_bytes(const std::filesystem::path& path);

class Jobs {
public:
    explicit Jobs(Wiring wiring);
    // Joins every pass thread.
    ~Jobs();
    Jobs(const Jobs&) = delete;
    Jobs& operator=(const Jobs&) = delete;

    // Prepares a pass for a claimed request: checks, the daily cap, the routing rule again (or an
    // accepted owner card for this very request), the staging folder; replaces any pass of the id.
    std::expected<void, common::Error> create(const home::Home& home, const common::json::Json& body,
                                              std::int64_t now_ms);
    std::expected<Input, common::Error> input_path(const home::Home& home, std::string_view id, std::size_t n) const;
    // Appends one chunk of input file n, which must start where the file on disk ends.
    std::expected<void, common::Error> put_input(const home::Home& home, std::string_view id, std::size_t n,
                                                 std::uint64_t offset, std::string_view bytes);
    // A link pass for type lien_connexion (its link goes to the owner through `tell`), else `run`.
    std::expected<void, common::Error> run_with(const home::Home& home, std::string_view id);
    // Checks the inputs against their digests, places the pass folder and starts the pass thread.
    std::expected<void, common::Error> run(const home::Home& home, std::string_view id);

    // The pass as the watcher reads it: etat, note, sorties, hotes_refuses, hotes_signales,
    // blocage, livrables.
    std::expected<common::json::Json, common::Error> view(std::string_view id) const;
    std::expected<OutChunk, common::Error> read_out(const home::Home& home, std::string_view id, std::size_t n,
                                                    std::uint64_t offset) const;
    // Forgets the pass, whatever its state, and moves its folders to the trash.
    std::expected<void, common::Error> close(const home::Home& home, std::string_view id, std::int64_t now_ms);

    // The one set by `set_link_conf`, else the environment's, read at each call.
    link::Conf link_conf() const;
    void set_link_conf(std::optional<link::Conf> conf);

    // Applies `edit` to the pass under the passes' lock; not_found "passe inconnue".
    template <class Edit>
    auto with(std::string_view id, Edit&& edit) -> std::expected<std::invoke_result_t<Edit, Job&>, common::Error> {
        std::lock_guard lock(mu_);
        auto it = passes_.find(std::string(id));
        if (it == passes_.end()) return std::unexpected(common::Error::not_found("passe inconnue"));
        if constexpr (std::is_void_v<std::invoke_result_t<Edit, Job&>>) {
            edit(it->second);
            return {};
        } else {
            return edit(it->second);
        }
    }

    // Refuses new pass threads, cuts the running passes until they end, and joins the threads; at
    // the daemon's stop, which a pass of an hour must not hold up.
    void stop();

private:
    struct Claude;
    struct Linking;
    void claude_thread(const Claude& pass);
    void pass_ended();
    void link_thread(const Linking& pass);

    Wiring wiring_;
    mutable std::mutex mu_;
    std::map<std::string, Job> passes_;
    std::uint64_t generations_ = 0;
    std::mutex count_mu_;
    std::map<std::string, std::vector<std::int64_t>> prepared_; // by machine
    mutable std::mutex link_mu_;
    std::optional<link::Conf> link_conf_;
    // Claude passes counted from before their thread starts to their end.
    std::mutex running_mu_;
    std::condition_variable running_cv_;
    std::size_t running_ = 0;
    common::ThreadGroup threads_; // last: joined before the rest goes
};

} // namespace dudove::chief::jobs
