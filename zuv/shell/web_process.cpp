#include "zuv/shell/web_process.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

namespace zuv::shell {

namespace fs = std::filesystem;

namespace {

bool owned_by_us(const struct stat& st) { return st.st_uid == geteuid() || st.st_uid == 0; }

bool is_under(const fs::path& base, const fs::path& path) {
    return std::mismatch(base.begin(), base.end(), path.begin(), path.end()).first == base.end();
}

}  // namespace

std::optional<std::string> untrusted_module_dir(const fs::path& dir) {
    std::error_code ec;
    const fs::path real = fs::canonical(dir, ec);
    if (ec) return "找不到 " + dir.string() + "：" + ec.message();
    const fs::path module = real / kWebProcessModule;
    struct stat st;
    if (lstat(module.c_str(), &st) != 0) return "找不到 " + module.string();
    if (!S_ISREG(st.st_mode) || !owned_by_us(st) || (st.st_mode & 022) != 0)
        return module.string() + " 不是只有本用户或 root 能改的文件";
    for (fs::path at = real;; at = at.parent_path()) {
        if (lstat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return "找不到 " + at.string();
        const bool others_write = (st.st_mode & 022) != 0;
        if (!owned_by_us(st) || (others_write && (at == real || (st.st_mode & S_ISVTX) == 0)))
            return at.string() + " 不是只有本用户或 root 能改的目录";
        if (at == at.parent_path()) break;
    }
    return std::nullopt;
}

std::expected<fs::path, std::string> web_process_module_dir() {
    std::error_code ec;
    const fs::path program = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected("找不到本程序：" + ec.message());
    // A program of the build tree takes the build's module, an installed one
    // the module installed with it.
    const fs::path build = fs::weakly_canonical(ZUV_BUILD_DIR, ec);
    const fs::path dir = !ec && is_under(build, program)
                             ? fs::path(ZUV_WEB_PROCESS_BUILD_DIR)
                             : program.parent_path() / ZUV_WEB_PROCESS_INSTALL_DIR;
    if (auto untrusted = untrusted_module_dir(dir)) return std::unexpected(*untrusted);
    return fs::canonical(dir, ec);
}

}  // namespace zuv::shell
