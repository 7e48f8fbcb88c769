// A stand-in for git that shows how it was run: each call appends one JSON line with its
// arguments and its whole environment to "fake-git.jsonl" in the folder it runs in. When that
// folder holds "fake-git.stderr", its bytes go to stderr and the call fails with status 1;
// otherwise it prints "ok" and succeeds.
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

extern char** environ;

int main(int argc, char** argv) {
    nlohmann::json call;
    call["argv"] = nlohmann::json::array();
    for (int i = 1; i < argc; ++i) call["argv"].push_back(argv[i]);
    call["env"] = nlohmann::json::array();
    for (char** e = environ; *e; ++e) call["env"].push_back(*e);
    std::ofstream("fake-git.jsonl", std::ios::app) << call.dump() << "\n";
    std::ifstream script("fake-git.stderr", std::ios::binary);
    if (script) {
        std::cerr << std::string(std::istreambuf_iterator<char>(script), {});
        return 1;
    }
    std::cout << "ok\n";
    return 0;
}
