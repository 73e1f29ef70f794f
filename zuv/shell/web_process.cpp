#include "zuv/shell/web_process.hpp"

#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <vector>

namespace zuv::shell {

namespace fs = std::filesystem;

namespace {

bool owned_by_us(const struct stat& st) { return st.st_uid == geteuid() || st.st_uid == 0; }

// Runs `look` (a getpwuid_r-like lookup into `buffer`) with a buffer grown
// until it fits; whether it found an entry.
template <class Look>
bool look_up(Look look) {
    std::vector<char> buffer(1024);
    for (;;) {
        bool found = false;
        const int error = look(buffer, found);
        if (error != ERANGE) return error == 0 && found;
        if (buffer.size() >= (std::size_t{1} << 20)) return false;
        buffer.resize(buffer.size() * 2);
    }
}

// Whether no user but this one and root belongs to group `gid`: it is this
// user's own group, no other user's group, and its member list names no one
// else.
bool group_of_ours_alone(gid_t gid) {
    const uid_t uid = geteuid();
    struct passwd me;
    std::string name;
    if (!look_up([&](std::vector<char>& buf, bool& found) {
            struct passwd* out = nullptr;
            const int error = getpwuid_r(uid, &me, buf.data(), buf.size(), &out);
            if (out) {
                found = true;
                name = out->pw_name;
            }
            return error;
        }))
        return false;
    if (me.pw_gid != gid) return false;
    bool others = false;
    if (!look_up([&](std::vector<char>& buf, bool& found) {
            struct group entry;
            struct group* out = nullptr;
            const int error = getgrgid_r(gid, &entry, buf.data(), buf.size(), &out);
            if (out) {
                found = true;
                for (char** member = out->gr_mem; member && *member; ++member)
                    if (name != *member) others = true;
            }
            return error;
        }))
        return false;
    if (others) return false;
    // No other user (root aside) has it as theirs.
    setpwent();
    std::vector<char> buf(4096);
    for (;;) {
        struct passwd entry;
        struct passwd* out = nullptr;
        const int error = getpwent_r(&entry, buf.data(), buf.size(), &out);
        if (error == ERANGE && buf.size() < (std::size_t{1} << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (error != 0 || !out) break;
        if (out->pw_gid == gid && out->pw_uid != uid && out->pw_uid != 0) others = true;
    }
    endpwent();
    return !others;
}

// Whether anyone but this user and root may write to what `st` describes.
bool others_may_write(const struct stat& st) {
    if ((st.st_mode & S_IWOTH) != 0) return true;
    return (st.st_mode & S_IWGRP) != 0 && !group_of_ours_alone(st.st_gid);
}

bool is_under(const fs::path& base, const fs::path& path) {
    return std::mismatch(base.begin(), base.end(), path.begin(), path.end()).first == base.end();
}

// The first entry of directory `dir` that is not `only`, or nothing; the
// error when the directory cannot be read.
std::expected<std::optional<std::string>, std::string> other_entry(const fs::path& dir, const char* only) {
    DIR* d = opendir(dir.c_str());
    if (!d) return std::unexpected("读不了 " + dir.string() + "：" + std::strerror(errno));
    std::optional<std::string> other;
    errno = 0;
    while (const dirent* e = readdir(d)) {
        const std::string_view name = e->d_name;
        if (name == "." || name == ".." || name == only) continue;
        other = std::string(name);
        break;
    }
    const int error = errno;
    closedir(d);
    if (!other && error != 0) return std::unexpected("读不了 " + dir.string() + "：" + std::strerror(error));
    return other;
}

}  // namespace

std::expected<fs::path, std::string> trusted_module_dir(const fs::path& dir) {
    std::error_code ec;
    const fs::path real = fs::canonical(dir, ec);
    if (ec) return std::unexpected("找不到 " + dir.string() + "：" + ec.message());
    struct stat st;
    for (fs::path at = real;; at = at.parent_path()) {
        if (lstat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return std::unexpected("找不到 " + at.string());
        if (!owned_by_us(st) || (others_may_write(st) && (at == real || (st.st_mode & S_ISVTX) == 0)))
            return std::unexpected(at.string() + " 不是只有本用户或 root 能改的目录");
        if (at == at.parent_path()) break;
    }
    const fs::path module = real / kWebProcessModule;
    if (lstat(module.c_str(), &st) != 0) return std::unexpected("找不到 " + module.string());
    if (!S_ISREG(st.st_mode) || !owned_by_us(st) || others_may_write(st))
        return std::unexpected(module.string() + " 不是只有本用户或 root 能改的文件");
    auto other = other_entry(real, kWebProcessModule);
    if (!other) return std::unexpected(other.error());
    if (*other) return std::unexpected(real.string() + " 里除了 " + kWebProcessModule + " 还有 " + **other);
    return real;
}

fs::path installed_module_dir(const fs::path& program) {
    return program.parent_path() / ZUV_WEB_PROCESS_INSTALL_DIR;
}

std::expected<fs::path, std::string> web_process_module_dir() {
    std::error_code ec;
    const fs::path program = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected("找不到本程序：" + ec.message());
    // A program of the build tree takes the build's module, an installed one
    // the module installed with it.
    const fs::path build = fs::weakly_canonical(ZUV_BUILD_DIR, ec);
    return trusted_module_dir(!ec && is_under(build, program) ? fs::path(ZUV_WEB_PROCESS_BUILD_DIR)
                                                              : installed_module_dir(program));
}

}  // namespace zuv::shell
