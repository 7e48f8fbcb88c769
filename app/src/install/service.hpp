#pragma once
// This Mac's daemon as a per-user launchd agent, upper half: whether it is installed and
// answering, why launchd cannot start it, starting and reloading it, and replacing its
// executable with the one the app carries. Start, repair and update hold one lock.
#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "install/launchd.hpp"

namespace app::install::service {

struct ServiceStatus {
    bool installed = false;
    std::optional<std::string> binary;
    bool reachable = false;
    std::optional<std::string> version;
    std::optional<std::uint64_t> agents;
    std::optional<std::uint64_t> pending;
    std::optional<std::string> error;
    bool bundled = false;
    bool update_available = false;
    std::optional<std::string> claude_version;
    std::optional<bool> claude_ok;
    std::optional<std::string> repair;

    // The twelve keys in this order, absent values as null.
    nlohmann::ordered_json to_json() const;
};

// The pauses of the waits, so tests run them short.
struct ServiceTiming {
    std::chrono::milliseconds poll{250};
    std::chrono::milliseconds status_limit{2'000};
};

inline constexpr std::string_view SIGNING_REPAIR =
    "macOS refuse de lancer dudove sur ce Mac (signature du binaire refusée : launchd garde l'état de l'ancien binaire). "
    "« Réparer » recharge le service.";
inline constexpr std::string_view LOOP_REPAIR =
    "launchd relance dudove en boucle sans succès (code de sortie 78). « Réparer » recharge le service.";

// The executable the service runs: the override when it exists, else the home's bin copy.
std::optional<fs::path> find_binary(const ServiceEnv& env);

ServiceStatus status(const ServiceEnv& env, const ServiceTiming& timing = {});
void probe_repair(const ServiceEnv& env, Launcher& launcher, ServiceStatus& status);
ServiceStatus wait_reachable(const ServiceEnv& env, std::chrono::milliseconds limit, bool relaunched,
                             const ServiceTiming& timing = {});
// `turn` is the app run's one lock of this Mac's service: one ensure, repair or update at a time.
std::expected<ServiceStatus, common::Error> ensure_serialized(std::mutex& turn, const ServiceEnv& env, Launcher& launcher,
                                                            std::chrono::milliseconds limit, const ServiceTiming& timing = {});
std::expected<ServiceStatus, common::Error> repair(std::mutex& turn, const ServiceEnv& env, Launcher& launcher, std::chrono::milliseconds limit,
                                                 const ServiceTiming& timing = {});
std::expected<ServiceStatus, common::Error> update_local(std::mutex& turn, const ServiceEnv& env, Launcher& launcher,
                                                       std::chrono::milliseconds limit, const ServiceTiming& timing = {});

// The program arguments of a property list, for the log only.
std::vector<std::string> program_arguments(std::string_view plist);

} // namespace app::install::service
