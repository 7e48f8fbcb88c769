#include "tasks/skill_users.hpp"

#include "tasks/store.hpp"

namespace dudove::tasks {

skill_usage::TaskSkills skill_reader(const home::Home& home) {
    return [home](std::string_view agent) -> std::expected<std::vector<std::string>, common::Error> {
        auto list = tasks::list(home, agent);
        if (!list) return std::unexpected(std::move(list.error()));
        std::vector<std::string> named;
        for (const auto& t : *list)
            if (t.skill) named.push_back(*t.skill);
        return named;
    };
}

} // namespace dudove::tasks
