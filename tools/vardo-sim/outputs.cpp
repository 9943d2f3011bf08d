#include "tools/vardo-sim/outputs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace vardo::tool {

namespace fs = std::filesystem;

std::string OutputFile::open(const std::string& path, const std::string& option) {
    discard();
    path_ = path;
    option_ = option;
    direct_ = closed_ = committed_ = false;
    const std::string head = option + " " + path + ": ";
    if (path.empty()) return option + " needs a file name";
    if (path.back() == '/') return head + "names a folder, not a file";
    // A symbolic link stays one: the file it points to is what gets written.
    fs::path p(path);
    std::error_code ec;
    for (int hops = 0; hops < 40 && fs::is_symlink(p, ec); ++hops) {
        const fs::path to = fs::read_symlink(p, ec);
        if (ec) break;
        p = to.is_absolute() ? to : p.parent_path() / to;
    }
    dest_ = p.string();
    fs::path dir = p.parent_path();
    if (dir.empty()) dir = ".";
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return head + "the folder " + dir.string() + " does not exist";
    if (::stat(dest_.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return head + "is a folder";
        if (::access(dest_.c_str(), W_OK) != 0) return head + "is not writable";
        if (!S_ISREG(st.st_mode)) {
            // A device or a pipe: nothing to rename, written as the run goes.
            direct_ = true;
            temp_ = path;
            f_ = std::fopen(path.c_str(), "w");
            if (!f_) return head + std::strerror(errno);
            return "";
        }
    }
    if (::access(dir.c_str(), W_OK | X_OK) != 0)
        return head + "the folder " + dir.string() + " is not writable";
    std::string name = ".";
    name += p.filename().string();
    name += ".partial-XXXXXX";
    std::string tmpl = (dir / name).string();
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0)
        return head + "cannot create a file in " + dir.string() + ": " + std::strerror(errno);
    temp_ = tmpl;
    // The mode a newly created file gets (mkstemp makes it private).
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
    f_ = ::fdopen(fd, "w");
    if (!f_) {
        ::close(fd);
        discard();
        return head + std::strerror(errno);
    }
    return "";
}

std::string OutputFile::close() {
    if (closed_ || !f_) return "";
    closed_ = true;
    bool bad = std::ferror(f_) != 0;
    int err = errno;
    if (std::fflush(f_) != 0) {
        bad = true;
        err = errno;
    }
    if (!direct_ && ::fsync(::fileno(f_)) != 0 && errno != EINVAL) {
        bad = true;
        err = errno;
    }
    if (std::fclose(f_) != 0) {
        bad = true;
        err = errno;
    }
    f_ = nullptr;
    if (bad) return "cannot write " + path_ + ": " + std::strerror(err ? err : EIO);
    return "";
}

std::string OutputFile::commit() {
    if (std::string e = close(); !e.empty()) return e;
    if (direct_ || committed_) return "";
    if (std::rename(temp_.c_str(), dest_.c_str()) != 0)
        return "cannot put " + path_ + " in place: " + std::strerror(errno);
    committed_ = true;
    return "";
}

void OutputFile::discard() {
    if (f_) {
        std::fclose(f_);
        f_ = nullptr;
    }
    if (!direct_ && !committed_ && !temp_.empty()) std::remove(temp_.c_str());
    temp_.clear();
}

std::string check_distinct(const std::vector<std::pair<std::string, std::string>>& options) {
    std::vector<std::pair<fs::path, std::string>> seen;
    for (const auto& [option, path] : options) {
        if (path.empty()) continue;
        std::error_code ec;
        fs::path canon = fs::weakly_canonical(fs::absolute(path, ec), ec);
        if (ec) canon = fs::path(path).lexically_normal();
        for (const auto& [other, other_option] : seen)
            if (other == canon)
                return other_option + " and " + option + " name the same file (" + path +
                       "): give each its own";
        seen.emplace_back(canon, option);
    }
    return "";
}

}  // namespace vardo::tool
