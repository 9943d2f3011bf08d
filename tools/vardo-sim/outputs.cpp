/*
 * Writes each output to a hidden temporary in the target's own folder and renames it over the
 * target at commit; devices and pipes are opened and written in place. A caller goes through
 * open(), writes to file(), then close() and commit(), while discard() drops whatever was not
 * committed. Two fixed tables hold the temporaries' paths and the direct descriptors, so that the
 * two _now functions can work from a signal handler without allocating or locking. The check_
 * functions hold no state and look only at the paths and sizes they are given.
 */
#include "tools/vardo-sim/outputs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace vardo::tool {

namespace fs = std::filesystem;

namespace {

// The temporaries open now, as plain strings a signal handler can read.
constexpr int kSlots = 16;
char g_temps[kSlots][4096];
volatile std::sig_atomic_t g_used[kSlots];

// Returns the slot taken, or -1 when the path with its terminator does not fit or all slots are in
// use. The file is still written then, but remove_temporaries_now() does not know of it.
int remember(const std::string& path) {
    if (path.size() >= sizeof g_temps[0]) return -1;
    for (int i = 0; i < kSlots; ++i) {
        if (g_used[i]) continue;
        std::memcpy(g_temps[i], path.c_str(), path.size() + 1);
        // Marked after the copy, so that a signal in between finds the slot free and not half a
        // path.
        g_used[i] = 1;
        return i;
    }
    return -1;
}

void forget(int slot) {
    if (slot >= 0) g_used[slot] = 0;
}

// Free is -1 because 0 is a valid descriptor. The list must grow with kSlots: an entry left out
// would start as 0 and count as taken.
volatile std::sig_atomic_t g_direct_fd[kSlots] = {-1, -1, -1, -1, -1, -1, -1, -1,
                                                  -1, -1, -1, -1, -1, -1, -1, -1};

int remember_fd(int fd) {
    for (int i = 0; i < kSlots; ++i)
        if (g_direct_fd[i] < 0) {
            g_direct_fd[i] = fd;
            return i;
        }
    return -1;
}

void forget_fd(int slot) {
    if (slot >= 0) g_direct_fd[slot] = -1;
}

// Megabytes are rounded up, so a small need does not read as 0: 1,200,000 bytes gives "2 MB",
// 2.5e9 gives "2.5 GB".
std::string size_text(double bytes) {
    char buf[32];
    if (bytes >= 1e9)
        std::snprintf(buf, sizeof buf, "%.1f GB", bytes / 1e9);
    else
        std::snprintf(buf, sizeof buf, "%.0f MB", std::ceil(bytes / 1e6));
    return buf;
}

}  // namespace

void remove_temporaries_now() {
    for (int i = 0; i < kSlots; ++i)
        if (g_used[i]) ::unlink(g_temps[i]);
}

void stop_waiting_on_outputs_now() {
    for (int i = 0; i < kSlots; ++i) {
        const int fd = g_direct_fd[i];
        if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
}

// Adds up the needs per file system, since files in different folders may share one disk. A file
// about to be replaced earns no credit for its size: the old copy stays until the rename.
std::string check_space(const std::vector<std::pair<std::string, double>>& files) {
    struct Disk {
        dev_t dev;
        std::string dir;
        double need = 0;
        std::vector<std::string> paths;
    };
    std::vector<Disk> disks;
    for (const auto& [path, bytes] : files) {
        if (path.empty()) continue;
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) continue;  // written directly
        fs::path dir = fs::path(path).parent_path();
        if (dir.empty()) dir = ".";
        if (::stat(dir.c_str(), &st) != 0) continue;  // refused when opened
        Disk* d = nullptr;
        for (auto& x : disks)
            if (x.dev == st.st_dev) d = &x;
        // The pointer is good only until the next emplace_back, which may move the elements; it is
        // used just below and looked up afresh for each file.
        if (!d) d = &disks.emplace_back(Disk{st.st_dev, dir.string(), 0, {}});
        d->need += bytes;
        d->paths.push_back(path);
    }
    for (const Disk& d : disks) {
        struct statvfs v {};
        if (::statvfs(d.dir.c_str(), &v) != 0) continue;
        // f_bavail counts the blocks open to unprivileged users, in units of f_frsize.
        const double free_bytes = static_cast<double>(v.f_bavail) * static_cast<double>(v.f_frsize);
        if (d.need <= free_bytes) continue;
        std::string names;
        for (const auto& p : d.paths) names += (names.empty() ? "" : ", ") + p;
        return "the files (" + names + ") would need about " + size_text(d.need) + " and " + d.dir +
               " has " + size_text(free_bytes) +
               " free: run shorter, or leave out the largest (the trace, --vcd)";
    }
    return "";
}

// Starts with discard(), so an object can be opened again; an uncommitted temporary from before is
// removed.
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
        // A relative link counts from the folder that holds it: out/a.csv pointing to
        // ../data/b.csv becomes out/../data/b.csv.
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
        if (S_ISSOCK(st.st_mode)) return head + "is a socket, not a file";
        if (!S_ISREG(st.st_mode)) {
            // A device or a pipe: nothing to rename, written as the run goes. Opened without
            // waiting: a pipe that nothing reads is refused rather than waited on.
            direct_ = true;
            temp_ = path;
            int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
            // ENXIO is what a write-only, non-blocking open of a pipe gives when no reader has it
            // open.
            if (fd < 0 && errno == ENXIO) return head + "is a pipe that nothing reads";
            if (fd < 0) return head + std::strerror(errno);
            // From here writes wait for the reader (a signal still ends the run).
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            f_ = ::fdopen(fd, "w");
            if (!f_) {
                ::close(fd);
                return head + std::strerror(errno);
            }
            fd_slot_ = remember_fd(fd);
            return "";
        }
    }
    // Creating the temporary and renaming it both change the folder, so write permission on an
    // existing target is not enough.
    if (::access(dir.c_str(), W_OK | X_OK) != 0)
        return head + "the folder " + dir.string() + " is not writable";
    // For run.csv the template is .run.csv.partial-XXXXXX, and mkstemp fills in the X's. Being in
    // the target's folder keeps the rename within one file system, where it replaces the target in
    // one step.
    std::string name = ".";
    name += p.filename().string();
    name += ".partial-XXXXXX";
    std::string tmpl = (dir / name).string();
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0)
        return head + "cannot create a file in " + dir.string() + ": " + std::strerror(errno);
    temp_ = tmpl;
    slot_ = remember(temp_);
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

void OutputFile::write_behind() {
#ifdef __linux__
    if (!f_ || direct_ || closed_) return;
    const int fd = ::fileno(f_);
    // The descriptor's position leaves out what stdio still buffers; only bytes already handed to
    // the kernel can be sent to the disk.
    const off_t end = ::lseek(fd, 0, SEEK_CUR);
    constexpr long long kStep = 8 << 20;
    // The step is 8,388,608 bytes: from 0, an end of 8,000,000 does nothing, while 9,000,000
    // starts the write and becomes the next start.
    if (end < 0 || end - written_behind_ < kStep) return;
    ::sync_file_range(fd, written_behind_, end - written_behind_, SYNC_FILE_RANGE_WRITE);
    written_behind_ = end;
#endif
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
    // The data must reach the disk before commit() renames, or a crash could leave the new name on
    // an incomplete file. EINVAL means that the file does not support syncing, which is no write
    // error.
    if (!direct_ && ::fsync(::fileno(f_)) != 0 && errno != EINVAL) {
        bad = true;
        err = errno;
    }
    // Taken off the list before fclose: the number may be reused afterwards, and a signal would
    // then change some other file's flags.
    forget_fd(fd_slot_);
    fd_slot_ = -1;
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
    // When the rename fails, the temporary keeps its slot and committed_ stays false, so discard()
    // still removes it.
    if (std::rename(temp_.c_str(), dest_.c_str()) != 0)
        return "cannot put " + path_ + " in place: " + std::strerror(errno);
    committed_ = true;
    forget(slot_);
    slot_ = -1;
    return "";
}

void OutputFile::discard() {
    forget_fd(fd_slot_);
    fd_slot_ = -1;
    if (f_) {
        std::fclose(f_);
        f_ = nullptr;
    }
    // A direct output has its own path in temp_, so without the direct_ test this would delete the
    // device or pipe itself.
    if (!direct_ && !committed_ && !temp_.empty()) std::remove(temp_.c_str());
    forget(slot_);
    slot_ = -1;
    temp_.clear();
}

std::string check_distinct(const std::vector<std::pair<std::string, std::string>>& options) {
    std::vector<std::pair<fs::path, std::string>> seen;
    for (const auto& [option, path] : options) {
        if (path.empty()) continue;
        std::error_code ec;
        // Made absolute, with links resolved as far as the path exists, so files not yet created
        // compare too: out.csv and ./out.csv clash.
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
