#pragma once
// The browser relay: the app's go-between for the owner's cookie copies. Linked to the local
// bridge under the role sync, it pushes every daemon's copy configuration to the extension,
// forwards the sealed copies it emits, unopened, to the daemon owning their transport key, relays
// a general cut made on one machine to the others and pins the paired extension's signing key on
// every machine. One relay per process, on the thread "agents-browser-sync"; the owner's commands
// use the same relay. Lock order: `io_mu` before `state_mu`; `wake_mu` always alone.
#include <sys/types.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/clock.hpp"
#include "link/daemon_link.hpp"

namespace app::link {
struct LinkState;
} // namespace app::link

namespace app::browser_relay::browser_sync {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;
using std::chrono::milliseconds;
using Instant = std::chrono::steady_clock::time_point;

inline constexpr std::string_view LOG = "kestrune::agents";
inline constexpr std::string_view BRIDGE_URL = "ws://127.0.0.1:8137/?role=sync";
inline constexpr std::uint16_t BRIDGE_PORT = 8137;
inline constexpr std::string_view NOT_STARTED = "relais du navigateur pas encore démarré";
inline constexpr std::string_view FOREIGN_ALERT =
    "Ce n'est plus l'extension Chrome appairée : les copies sont refusées. Appaire-la de nouveau si c'est bien la tienne.";
inline constexpr std::string_view STORAGE_ALERT =
    "L'extension Chrome n'arrive pas à enregistrer sa configuration : nouvel essai à chaque tour.";
inline constexpr std::string_view RESET_ALERT =
    "L'extension Chrome a reçu une configuration qui ne vient pas de l'app (ou l'horloge a sauté) : copie remise à "
    "zéro puis reconfigurée.";
inline constexpr std::string_view APP_UNPAIRED_ALERT =
    "L'extension Chrome n'est pas appairée à cette app : elle refuse sa configuration et ne copie plus rien. "
    "Clique sur « Appairer », puis confirme dans Chrome que l'empreinte affichée est celle de l'app.";
inline constexpr std::size_t MAX_MACHINES = 8;
// The first field of what the app signs; the extension's verifier holds the same text.
inline constexpr std::string_view APP_SIGN_LABEL = "kestrune/sync-config/v1";
// The first field of what proves a bridge link, on both sides; the extension holds the same text.
inline constexpr std::string_view LINK_LABEL = "kestrune/bridge-link/v1";

// Every wait of the relay; tests shorten them.
struct Timing {
    milliseconds kick_wait{500};
    milliseconds cycle{30'000};
    milliseconds kick_spacing{2'000};
    milliseconds config_read{5'000};
    milliseconds pair_call{5'000};
    milliseconds copy_due{539'000}; // a copy is due when the last push is older than this
    milliseconds connect{2'000};
    milliseconds handshake{25'000};
    milliseconds proof{5'000}; // for the bridge to prove the app's key, then to take the token
    milliseconds read{100};
    milliseconds order{25'000};
    milliseconds copy_call{30'000};
    milliseconds cut_call{5'000};
    milliseconds cut_first{30'000};
    milliseconds cut_longest{1'800'000};
    std::int64_t reset_spacing_ms = 600'000;
    milliseconds health{2'000};
    milliseconds copy_delivery{30'000}; // how long an immediate copy waits for its forwarding
};

struct KidState {
    std::uint64_t version = 0;
    std::string digest;
    bool operator==(const KidState&) const = default;
};

struct Paired {
    std::string sid;
    std::string sign_pub;
    bool operator==(const Paired&) const = default;
};

// What browser-sync.json keeps.
struct Disk {
    std::map<std::string, KidState> versions;
    std::optional<Paired> paired;
    std::map<std::string, std::uint64_t> handled_cuts;
    bool operator==(const Disk&) const = default;
};

// One machine's line of the relay status.
struct MachineSync {
    std::string machine;
    std::uint64_t sites = 0;
    std::optional<std::int64_t> last_push_ms;
    std::optional<std::string> last_error;
    bool cut_pending = false;
    ordered_json to_json() const;
};

struct Extension {
    std::string version;
    std::string sid;
    bool operator==(const Extension&) const = default;
};

struct CutBackoff {
    Instant next;
    milliseconds delay{0};
};

struct State : Disk {
    std::optional<std::string> alert;
    std::optional<Extension> seen_extension;
    std::optional<json> accepted_config;
    std::map<std::string, std::string> kid_machines;
    std::map<std::string, CutBackoff> cut_backoff;
    std::map<std::string, std::string> pending_cuts;
    std::map<std::string, MachineSync> machines;
    std::map<std::string, json> last_configs;
    std::int64_t last_reset_ms = 0;
    bool bridge_linked = false;
    bool unknown_kid = false;
    bool config_accepted = false;
    bool foreign_extension = false;
    bool copy_requested = false;
    bool offer_app_key = false; // the owner paired: the extension is to learn the app's key

    MachineSync& machine(const std::string& id);
};

using CopyKey = std::pair<std::string, std::string>; // (kid, site)
struct Queued {
    json sealed;
    std::uint32_t attempts = 0;
};

class Socket; // the WebSocket link, private to the wire

// The bridge link and the copies in transit.
struct Io {
    std::unique_ptr<Socket> socket;
    std::optional<Instant> last_push_at;
    // The outcome of the last push: a reason code, or the extension's answer to "cookie_sync_now".
    std::optional<std::expected<json, common::Error>> copy_answer;
    std::map<CopyKey, Queued> pending_copies;
    std::map<CopyKey, std::uint16_t> forward_status;

    Io();
    Io(Io&&) noexcept;
    Io& operator=(Io&&) noexcept;
    ~Io();
};

// The relay's access to daemons. "local" is this Mac.
class Dudoves {
public:
    virtual ~Dudoves() = default;
    // The registered remote machines in registry order, "local" left out.
    virtual std::expected<std::vector<std::string>, common::Error> vps() = 0;
    virtual std::expected<link::ApiReply, common::Error> call(const std::string& machine, std::string_view method,
                                                      std::string_view path, const std::optional<json>& body,
                                                      milliseconds limit) = 0;
};
// Through a daemon handle over the app's links, built anew for every call.
std::shared_ptr<Dudoves> ctx_dudoves(std::shared_ptr<const link::LinkState> links);

// The app's P-256 signing key. The extension takes a copy configuration or a reset only when
// signed by the key it learned when the owner paired it, so whoever else holds the bridge's port
// cannot name a copy key of its own.
class AppSigner {
public:
    static std::shared_ptr<const AppSigner> from_secret(std::span<const std::uint8_t, 32> secret);
    // The key kept in `file` as 64 hexadecimal digits, mode 0600; created when missing, replaced
    // when damaged (the extension must then be paired again).
    static std::expected<std::shared_ptr<const AppSigner>, common::Error> load_or_create(const fs::path& file);
    AppSigner(const AppSigner&) = delete;
    AppSigner& operator=(const AppSigner&) = delete;
    ~AppSigner();

    // The first 16 hexadecimal digits of the SHA-256 of the 65-byte public point.
    const std::string& kid() const { return kid_; }
    // The 65-byte public point in standard base64.
    const std::string& public_text() const { return pub_; }
    // What the owner compares in the app and in Chrome: the first 20 hexadecimal digits of the
    // same digest, upper case, in groups of four.
    const std::string& fingerprint() const { return fingerprint_; }
    // {"config": the JSON text of `config`, "issued_ms", "app_kid", "sig"}; `issued_ms` grows with
    // every payload, so that the extension can refuse one seen before.
    json sign(std::string_view action, const json& config, std::int64_t now_ms) const;
    static std::string signed_text(std::string_view action, std::string_view kid, std::int64_t issued_ms,
                                   std::string_view config);

    // The bridge holds this key too. A link's client sends a fresh nonce; the bridge answers
    // {"type": "auth", "nonce": its own, "app_kid", "sig"} signed over the client's role and both
    // nonces, so that no answer of another link or another key passes.
    static std::string bridge_text(std::string_view role, std::string_view nonce, std::string_view bridge_nonce);
    json prove_link(std::string_view role, std::string_view nonce, std::string_view bridge_nonce) const;
    bool proves_link(std::string_view role, std::string_view nonce, const json& proof) const;

private:
    AppSigner() = default;
    std::array<std::uint8_t, 32> secret_{};
    std::string kid_, pub_, fingerprint_;
    mutable std::mutex mu_;
    mutable std::int64_t last_issued_ = 0;
};

// 32 fresh random bytes in base64: the nonce of one link.
std::string link_nonce();
// What the extension signs once the bridge proved the app's key: its signer id and both nonces.
std::string extension_text(std::string_view sid, std::string_view nonce, std::string_view bridge_nonce);
// The extension's {"type": "auth", "sid", "sig"} holds the paired key's signature over that link.
bool extension_proves_link(const Paired& paired, std::string_view nonce, std::string_view bridge_nonce, const json& proof);

struct Sync {
    std::string url{BRIDGE_URL};
    std::string token;
    fs::path dir; // the data root's agents folder
    std::shared_ptr<Dudoves> dudoves;
    std::function<std::expected<json, common::Error>()> health;
    std::shared_ptr<const common::Clock> clock;
    Timing timing;
    // Who may serve the bridge: the app's own user.
    std::function<bool(uid_t)> bridge_owner_ok;
    // Signs what the extension must know comes from this app; none when its file is unusable.
    std::shared_ptr<const AppSigner> signer;

    std::mutex io_mu;
    Io io;
    std::mutex state_mu;
    State state;
    std::mutex wake_mu;
    std::condition_variable wake_cv;
    bool wake = false;

    // The app's live panel: the one tab whose images it shows, none when it shows none, and the
    // window whose page asked for it.
    std::mutex panel_mu;
    std::optional<std::int64_t> panel_tab;
    std::string panel_window;
    // Per window, the number of its page now shown: a start from an earlier page is refused.
    std::map<std::string, std::uint64_t, std::less<>> panel_pages;
    // Where the streamed tab's images go; set before the relay runs.
    std::function<void(const json&)> panel_sink;
};

// The state files.
std::string disk_json(const Disk& disk);
std::expected<Disk, common::Error> parse_disk(std::string_view text);
std::string cuts_json(const std::map<std::string, std::string>& cuts);
std::expected<std::map<std::string, std::string>, common::Error> parse_cuts(std::string_view text);
void save(const fs::path& dir, const State& state);
void save_cuts(const fs::path& dir, const State& state);
// Both files read into a fresh state; an unparsable file starts empty with the warning.
State load(const fs::path& dir);

// The app's live panel of a tab, over the relay's link: the page's "tabs", "input",
// "screencast_start" and "screencast_stop" go to the extension and its answer comes back; the
// streamed tab's "frame" events go to the relay's panel sink.
// `window` is the one whose page gives the order, `page` that page's number (`shell::Call::page`).
std::expected<json, common::Error> panel_order(Sync& sync, std::string_view action, const json& payload,
                                               std::string_view window = "main", std::uint64_t page = 0);
void on_frame(Sync& sync, const json& payload);
// The page of `window` went (a load, a reload, the window closed) and `next` is the number of the
// page after it: the stream it asked for stops, and a start it sent that comes later is refused.
void panel_page_gone(Sync& sync, std::string_view window, std::uint64_t next);

// The run's relay and the thread that works it, held by the app's services; stopped and joined
// at the latest when it goes.
struct Relay {
    std::mutex mu;
    std::shared_ptr<Sync> sync;
    std::jthread thread;
    ~Relay();
};

// The relay over the app's links; the streamed tab's images go to `panel_sink`.
void start(Relay& relay, std::shared_ptr<const link::LinkState> links,
           std::function<void(const json&)> panel_sink = {});
std::shared_ptr<Sync> shared(Relay& relay);
// Puts `sync` in the holder and runs its thread; false when one already runs.
bool install(Relay& relay, std::shared_ptr<Sync> sync);
// Stops and joins the relay thread (app exit).
void shutdown(Relay& relay);

void kick(Sync& sync);
void run(Sync& sync, std::stop_token stop);
void tick(Sync& sync);

// What the loop does after its wait.
enum class Step { cycle, sleep_then_cycle, drain };
struct Decision {
    Step step;
    milliseconds sleep{0};
};
Decision decide(std::optional<Instant> last_start, Instant now, bool kicked, const Timing& timing);

// The bridge link; all with `io_mu` held.
bool ensure(Sync& sync, Io& io);
// The link itself: true when made now, false when it was up, else why it could not be made.
std::expected<bool, common::Error> try_link(Sync& sync, Io& io);
void pump(Sync& sync, Io& io, milliseconds wait);
std::expected<json, common::Error> order(Sync& sync, Io& io, std::string_view action, const json& payload);
void lost(Sync& sync, Io& io, std::string_view why);
void on_event(Sync& sync, Io& io, const json& message);
// The command object: keys action, id, payload, type.
std::string command_text(std::string_view action, std::string_view id, const json& payload);
// The uid that owns the server end of a connected TCP socket, read from the system's socket tables.
std::optional<uid_t> peer_socket_uid(int fd);

// Lenient readers of outside JSON: the member when it has that type.
std::string string_of(const json& obj, std::string_view key);
std::optional<std::uint64_t> unsigned_of(const json& obj, std::string_view key);

// Sealed copies.
bool kid_ok(std::string_view text);
// The standard base64 text of a 65-byte P-256 key: 88 characters of its alphabet.
bool pub_ok(std::string_view text);
std::string kid_log(std::string_view kid);
std::string site_log(std::string_view site);
void on_snapshot(Sync& sync, Io& io, const json& payload);
void forward(Sync& sync, Io& io);

// The copy configuration.
using Round = std::vector<std::pair<std::string, std::expected<json, common::Error>>>;
json build_config(Sync& sync, const Round& round);
std::optional<std::string> push(Sync& sync, Io& io, const json& config);
void push_empty(Sync& sync, Io& io);
bool audit(Sync& sync, Io& io, const json& config);
bool heal_foreign(Sync& sync, Io& io, std::string_view why);
// The copy's failure code for an order that failed: "timeout" for one the bridge left unanswered
// (`busy`), else read from the bridge's refusal.
std::string reason_code(const common::Error& failed);
std::string refusal_code(std::string_view reason);
// `order` with the configuration signed by the app's key.
std::expected<json, common::Error> signed_order(Sync& sync, Io& io, std::string_view action, const json& config);
// Hands the extension the app's key once the owner paired them; the owner confirms it in Chrome.
void offer_app_key(Sync& sync, Io& io);

// The general cut.
struct CutReport {
    std::vector<std::string> cut;
    std::vector<std::string> failed;
    ordered_json to_json() const;
};
std::expected<CutReport, common::Error> cut_all(Relay& relay);
CutReport cut_all(Sync& sync);
std::expected<std::optional<std::uint64_t>, common::Error> cut_one(Sync& sync, const std::string& machine,
                                                                  std::string_view by);
bool cut_done(Sync& sync, const std::string& machine, const std::string& label,
              const std::expected<std::optional<std::uint64_t>, common::Error>& result, bool remember);
void retry_cuts(Sync& sync);

// The owner's commands.
struct SyncStatus {
    bool bridge = false;
    bool bridge_http = false;
    std::optional<std::uint64_t> bridge_protocol;
    bool extension_connected = false;
    std::optional<std::string> extension_version;
    std::optional<std::string> extension_disk_version;
    bool cookies_cap = false;
    std::optional<std::string> paired_sid;
    std::optional<std::string> extension_sid;
    std::optional<std::string> alert;
    std::vector<MachineSync> machines;
    std::optional<std::string> app_fingerprint;
    ordered_json to_json() const;
};
std::expected<json, common::Error> read_health(milliseconds limit);
std::expected<std::string, common::Error> pair(Sync& sync);
SyncStatus status(Sync& sync, const std::optional<std::string>& disk_version);
std::optional<std::string> copy_now(Sync& sync, const std::string& machine, const std::string& site);
// The same on the running relay; NOT_STARTED before it runs.
std::expected<std::string, common::Error> pair(Relay& relay);
std::expected<SyncStatus, common::Error> status(Relay& relay);
std::expected<std::optional<std::string>, common::Error> copy_now(Relay& relay, const std::string& machine,
                                                                  const std::string& site);
std::expected<void, common::Error> refresh_now(Relay& relay);
std::expected<json, common::Error> panel_order(Relay& relay, std::string_view action, const json& payload,
                                               std::string_view window = "main", std::uint64_t page = 0);
void panel_page_gone(Relay& relay, std::string_view window, std::uint64_t next);

} // namespace app::browser_relay::browser_sync
