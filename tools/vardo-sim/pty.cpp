#include "tools/vardo-sim/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace vardo::tool {

using Clock = std::chrono::steady_clock;

ConsolePty::~ConsolePty() {
    if (master_ >= 0) ::close(master_);
}

std::string ConsolePty::open() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0) return std::string("cannot create a pseudo-terminal: ") + std::strerror(errno);
    if (::grantpt(master_) != 0 || ::unlockpt(master_) != 0)
        return std::string("cannot unlock the pseudo-terminal: ") + std::strerror(errno);
    const char* name = ::ptsname(master_);
    if (!name) return std::string("cannot name the pseudo-terminal: ") + std::strerror(errno);
    path_ = name;
    // Raw, so that the bytes reach the reader as sent (no echo, no line editing, no CR/LF
    // changes); the terminal keeps its settings while this side is open. Closed again at
    // once: with no one holding it open, the master side tells when a reader has it.
    const int slave = ::open(name, O_RDWR | O_NOCTTY);
    if (slave < 0) return "cannot open " + path_ + ": " + std::strerror(errno);
    termios t{};
    if (::tcgetattr(slave, &t) == 0) {
        ::cfmakeraw(&t);
        ::cfsetispeed(&t, B115200);
        ::cfsetospeed(&t, B115200);
        ::tcsetattr(slave, TCSANOW, &t);
    }
    ::close(slave);
    // Packet mode: a reader's flush shows on this side.
    int on = 1;
    ::ioctl(master_, TIOCPKT, &on);
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    return "";
}

bool ConsolePty::settled() const {
    return reader_ && Clock::now() - quiet_since_ >= kSettle;
}

void ConsolePty::pump() {
    if (master_ < 0) return;
    pollfd p{master_, POLLIN, 0};
    ::poll(&p, 1, 0);
    const bool reader = (p.revents & POLLHUP) == 0;
    if (reader && !reader_) quiet_since_ = Clock::now();
    reader_ = reader;
    if (!reader_) return;
    // Typed text is dropped; a flush of the reader's queue starts the quiet moment again.
    char in[256];
    for (ssize_t n; (n = ::read(master_, in, sizeof in)) > 0;)
        if (in[0] != TIOCPKT_DATA && (in[0] & TIOCPKT_FLUSHREAD)) quiet_since_ = Clock::now();
    if (!settled()) return;
    while (!queue_.empty()) {
        const ssize_t n = ::write(master_, queue_.data(), queue_.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        queue_.erase(0, static_cast<size_t>(n));
    }
}

void ConsolePty::put(uint8_t byte) {
    if (master_ < 0) return;
    if (queue_.size() >= kQueue)
        ++dropped_;
    else
        queue_ += static_cast<char>(byte);
    pump();
}

bool ConsolePty::wait_for_reader(const std::function<bool()>& cancelled) {
    for (;;) {
        pump();
        if (settled()) return true;
        if (cancelled && cancelled()) return false;
        pollfd p{master_, POLLIN, 0};
        ::poll(&p, 1, 20);
        if (p.revents & POLLHUP) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void ConsolePty::finish() {
    if (master_ < 0) return;
    auto last = Clock::now();
    for (;;) {
        const size_t before = queue_.size();
        pump();
        if (queue_.size() != before) last = Clock::now();
        if (!reader_ || Clock::now() - last >= kLinger) break;
        pollfd p{master_, POLLIN, 0};
        ::poll(&p, 1, 20);
        if (p.revents & POLLHUP) break;
    }
}

void RealtimePacer::pace(double sim_s) {
    const auto due = t0_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               std::chrono::duration<double>(sim_s));
    // Sleep in steps of a few milliseconds: finer is not needed by a person watching.
    if (due - std::chrono::steady_clock::now() > std::chrono::milliseconds(2))
        std::this_thread::sleep_until(due);
}

}  // namespace vardo::tool
