#pragma once
// A small filesystem of the test's own, in a mount namespace of its own when the process can make
// one: a folder fills up without the machine's disk. Unmounted when it goes. An ordinary user
// gets the mount namespace from a user namespace in which it keeps its own uid.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

namespace test_support {

class SmallDisk {
public:
    // Empty when mounted; why not otherwise. What `at` held stays there, copied onto the new disk.
    std::string mount(const std::filesystem::path& at, std::size_t bytes) {
        namespace fs = std::filesystem;
        fs::create_directories(at);
        const fs::path saved = at.string() + ".before-mount";
        std::error_code ec;
        fs::remove_all(saved, ec);
        fs::copy(at, saved, fs::copy_options::recursive, ec);
        // Mounts made from here on stay in this process and its children.
        if (::unshare(CLONE_NEWNS) == 0 || own_user_namespace())
            (void)::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
        if (::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) != 0) return std::strerror(errno);
        at_ = at;
        fs::copy(saved, at, fs::copy_options::recursive, ec);
        fs::remove_all(saved, ec);
        return {};
    }
    ~SmallDisk() {
        if (!at_.empty()) (void)::umount2(at_.c_str(), MNT_DETACH);
    }
    // Fills what is left; the file's size.
    static std::size_t fill(const std::filesystem::path& file) {
        std::FILE* f = std::fopen(file.c_str(), "wb");
        if (!f) return 0;
        std::setvbuf(f, nullptr, _IONBF, 0);
        const std::string block(4096, 'x');
        std::size_t total = 0;
        while (std::fwrite(block.data(), 1, block.size(), f) == block.size()) total += block.size();
        while (std::fwrite("x", 1, 1, f) == 1) ++total;
        std::fclose(f);
        return total;
    }

private:
    // This process alone in a user and mount namespace of its own, its uid and gid mapped to
    // themselves: the files it makes are the owner's as before. Refused to a process with threads.
    static bool own_user_namespace() {
        const uid_t uid = ::geteuid();
        const gid_t gid = ::getegid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
        auto put = [](const char* file, const std::string& text) {
            const int fd = ::open(file, O_WRONLY | O_CLOEXEC);
            const bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
            if (fd >= 0) ::close(fd);
            return ok;
        };
        return put("/proc/self/setgroups", "deny") && put("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") &&
               put("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
    }

    std::filesystem::path at_;
};

} // namespace test_support
