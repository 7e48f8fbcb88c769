// Login mode of the stand-in `claude`: `setup-token`, `auth login` and `auth status`, played on
// the terminal the way the real program does. Scripted by the environment:
//   FAKE_LOGIN_URL        sign-in link printed (default a claude.ai link)
//   FAKE_LOGIN_NO_LINK=1  print no link, wait for the end
//   FAKE_LOGIN_CODE       the code accepted (default "good#code"); any other is refused
//   FAKE_LOGIN_RESHOW=0   after a refusal and Enter, do not show the link again (wait)
//   FAKE_LOGIN_TOKEN      token printed after an accepted code by setup-token
//   FAKE_LOGIN_RECORD     file that receives the terminal size, argv and environment seen
//   FAKE_AUTH_STATUS      exit code of `auth status` (default 0)
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace fake_login {

namespace {

std::string env_or(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v ? v : fallback;
}

void out(const std::string& s) {
    (void)!::write(1, s.data(), s.size());
}

// One line from the terminal (canonical mode turns the daemon's carriage return into a newline).
bool read_line(std::string& line) {
    line.clear();
    char c;
    for (;;) {
        ssize_t n = ::read(0, &c, 1);
        if (n <= 0) return false;
        if (c == '\n' || c == '\r') return true;
        line.push_back(c);
    }
}

void record(int argc, char** argv) {
    const char* path = std::getenv("FAKE_LOGIN_RECORD");
    if (!path) return;
    std::ofstream f(path, std::ios::app);
    winsize ws{};
    ::ioctl(0, TIOCGWINSZ, &ws);
    f << "size " << ws.ws_row << " " << ws.ws_col << "\n";
    f << "tty " << (::isatty(0) ? 1 : 0) << " pgrp-leader " << (::getpgrp() == ::getpid() ? 1 : 0) << "\n";
    f << "argv";
    for (int i = 1; i < argc; ++i) f << " " << argv[i];
    f << "\n";
    for (const char* name : {"CLAUDE_CONFIG_DIR", "CLAUDE_CODE_OAUTH_TOKEN", "TERM", "BROWSER",
                             "CLAUDE_CODE_SUBPROCESS_ENV_SCRUB"}) {
        const char* v = std::getenv(name);
        f << name << "=" << (v ? v : "<unset>") << "\n";
    }
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd)) f << "cwd " << cwd << "\n";
}

void show_link(const std::string& url) {
    out("\x1b[?25l\x1b[1mBrowser didn't open? Use the url below to sign in:\x1b[22m\r\n\r\n");
    out("\x1b[36m" + url + "\x1b[39m\r\n\r\n");
    out("Paste code here if prompted > ");
}

int login(bool setup_token) {
    const std::string url = env_or("FAKE_LOGIN_URL",
                                   "https://claude.ai/oauth/authorize?code=true&client_id=fake&response_type=code"
                                   "&redirect_uri=https%3A%2F%2Fconsole.anthropic.com%2Foauth%2Fcode%2Fcallback&state=s1");
    if (env_or("FAKE_LOGIN_NO_LINK", "0") == "1") {
        std::string line;
        while (read_line(line)) {}
        return 1;
    }
    show_link(url);
    const std::string good = env_or("FAKE_LOGIN_CODE", "good#code");
    std::string code;
    for (;;) {
        if (!read_line(code)) return 1;
        if (code.empty()) continue;
        if (code == good) break;
        out("\r\n\x1b[31mOAuth error: Invalid code\x1b[39m Press Enter to retry.\r\n");
        std::string enter;
        if (!read_line(enter)) return 1;
        if (env_or("FAKE_LOGIN_RESHOW", "1") == "0") {
            while (read_line(enter)) {}
            return 1;
        }
        show_link(url);
    }
    if (setup_token) {
        const std::string token = env_or("FAKE_LOGIN_TOKEN", ("sk-ant-oat01-" + std::string(80, 'T') + "-xyz_1AA").c_str());
        out("\r\n\x1b[32m✓\x1b[39m Long-lived authentication token created successfully!\r\n\r\n");
        out("Your OAuth token (valid for 1 year):\r\n\r\n\x1b[33m" + token + "\x1b[39m\r\n\r\n");
        out("Store this token securely. You won't be able to see it again.\r\n");
        return 0;
    }
    out("\r\nLogin successful. Press Enter to continue\r\n");
    std::string enter;
    read_line(enter);
    return 0;
}

} // namespace

// -1 when the arguments are not a login command.
int run(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "setup-token") == 0) {
        record(argc, argv);
        return login(true);
    }
    if (argc >= 3 && std::strcmp(argv[1], "auth") == 0 && std::strcmp(argv[2], "login") == 0) {
        record(argc, argv);
        return login(false);
    }
    if (argc >= 3 && std::strcmp(argv[1], "auth") == 0 && std::strcmp(argv[2], "status") == 0) {
        record(argc, argv);
        return std::atoi(env_or("FAKE_AUTH_STATUS", "0").c_str());
    }
    return -1;
}

} // namespace fake_login
