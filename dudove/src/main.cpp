/*
 * Prints its version when asked for it; otherwise exits with 2.
 */
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc >= 2 && (std::strcmp(argv[1], "version") == 0 || std::strcmp(argv[1], "--version") == 0)) {
        std::puts("2.8.117");
        return 0;
    }
    return 2;
}
