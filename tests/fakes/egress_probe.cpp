// One egress proxy with the tests' name table and connector, for a shell to drive with curl:
//   egress_probe PORT [NAME=IP]...
// site.test resolves to 198.51.100.7, which the connector sends to 127.0.0.1:PORT; further
// NAME=IP pairs add names. The machine's addresses are the real ones. Prints
// "port=P password=W" on one line, then serves until its standard input closes.
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>

#include "browser/egress.hpp"

using namespace dudove::browser::egress;

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: egress_probe PORT [NAME=IP]...\n");
        return 2;
    }
    const auto target = static_cast<std::uint16_t>(std::stoi(argv[1]));
    std::map<std::string, std::string> names{{"site.test", "198.51.100.7"}};
    for (int i = 2; i < argc; ++i) {
        std::string pair = argv[i];
        auto eq = pair.find('=');
        if (eq != std::string::npos) names[pair.substr(0, eq)] = pair.substr(eq + 1);
    }
    Seams seams;
    seams.resolver = [names](const std::string& host, std::uint16_t port)
        -> std::expected<std::vector<Endpoint>, std::string> {
        auto it = names.find(host);
        if (it == names.end()) return std::unexpected("inconnu");
        return std::vector<Endpoint>{*Endpoint::parse(it->second, port)};
    };
    seams.connector = [target](const Endpoint& to, std::chrono::milliseconds limit) {
        if (to == *Endpoint::parse("198.51.100.7", 443)) return system_connect(*Endpoint::parse("127.0.0.1", target), limit);
        return common::UniqueFd{};
    };
    auto egress = Egress::launch(std::move(seams));
    if (!egress) {
        std::fprintf(stderr, "%s\n", egress.error().c_str());
        return 1;
    }
    auto [user, password] = (*egress)->credentials();
    std::printf("port=%u password=%s\n", (*egress)->port(), password.c_str());
    std::fflush(stdout);
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    return 0;
}
