// The machine commands of the agents view: listing with SSH aliases, adding, and removal.
#include "install/machine_commands.hpp"

#include <gtest/gtest.h>

#include "link/machines.hpp"
#include "temp_dir.hpp"

namespace machine_command_tests {

namespace fs = std::filesystem;
using namespace app::link;
using namespace app::install;

TEST(MachineCommands, ListingCarriesTheAliasesAndTheAppVersion) {
    test_support::TempDir dir;
    const fs::path registry = dir.path() / "agents-machines.json";
    // The registry file doesn't exist yet, which counts as an empty list. The second argument is
    // the home folder, under which .ssh/config is looked up.
    auto listed = machine_commands::machines_list(registry, dir.path());
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(listed->dump(), R"({"app_version":"2.8.117","machines":[],"ssh_aliases":[]})");
    fs::create_directories(dir.path() / ".ssh");
    // One Host line gives two aliases, and the pattern * is left out because it names no machine.
    test_support::spit(dir.path() / ".ssh/config", "Host vps1 vps2\n  HostName 10.0.0.1\nHost *\n");
    ASSERT_TRUE(machine_commands::machine_add(registry, "vps1", "Un", std::nullopt, 5));
    listed = machine_commands::machines_list(registry, dir.path());
    EXPECT_EQ((*listed)["ssh_aliases"], nlohmann::json({"vps1", "vps2"}));
    EXPECT_EQ((*listed)["machines"][0].begin().key(), "added_ms");
    // A damaged registry is an error, so it can't be mistaken for an empty one.
    test_support::spit(registry, "{not json");
    EXPECT_FALSE(machine_commands::machines_list(registry, dir.path()));
}

// The empty label falls back to the trimmed host, the id drops the user part, and a key made only
// of blanks becomes null.
TEST(MachineCommands, AddingTrimsTheHostAndNotTheKey) {
    test_support::TempDir dir;
    const fs::path registry = dir.path() / "agents-machines.json";
    auto added = machine_commands::machine_add(registry, "  root@vps1 ", "", std::string("   "), 7);
    ASSERT_TRUE(added) << added.error();
    EXPECT_EQ(added->dump(), R"({"id":"vps1","label":"root@vps1","ssh_host":"root@vps1","identity_file":null,"arch":null,)"
                             R"("dudove_version":null,"added_ms":7})");
    // The key path keeps its leading blank and is refused as it stands, hence the two blanks after
    // the colon.
    EXPECT_EQ(machine_commands::machine_add(registry, "h2", "x", std::string(" /k"), 7).error(), common::Error::invalid("clé SSH introuvable ou invalide :  /k"));
}

} // namespace machine_command_tests
