// Stand-in for the `claude` program. Behaviour comes from the environment so each test can
// script it:
//   FAKE_CLAUDE_VERSION  text printed for --version (default "2.1.328 (Claude Code)")
//   FAKE_CLAUDE_HANG=1   sleep forever instead of answering
//   FAKE_CLAUDE_SILENT=1 print nothing and exit 0
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace fake_login {
int run(int argc, char** argv);
}

int main(int argc, char** argv) {
    if (int rc = fake_login::run(argc, argv); rc >= 0) return rc;
    const char* hang = std::getenv("FAKE_CLAUDE_HANG");
    if (hang && std::strcmp(hang, "1") == 0) {
        for (;;) pause();
    }
    const char* silent = std::getenv("FAKE_CLAUDE_SILENT");
    if (silent && std::strcmp(silent, "1") == 0) return 0;

    if (argc >= 2 && std::strcmp(argv[1], "--version") == 0) {
        const char* v = std::getenv("FAKE_CLAUDE_VERSION");
        std::printf("%s\n", v ? v : "2.1.328 (Claude Code)");
        return 0;
    }
    return 0;
}
