#include "tools/vardo-sim/pty.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace vardo::tool {

ConsolePty::~ConsolePty() {
    if (slave_ >= 0) ::close(slave_);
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
    // Held open here so that the bytes wait in the terminal until a reader comes, and raw
    // so that they reach the reader as sent (no echo, no line editing, no CR/LF changes).
    slave_ = ::open(name, O_RDWR | O_NOCTTY);
    if (slave_ < 0) return "cannot open " + path_ + ": " + std::strerror(errno);
    termios t{};
    if (::tcgetattr(slave_, &t) == 0) {
        ::cfmakeraw(&t);
        ::cfsetispeed(&t, B115200);
        ::cfsetospeed(&t, B115200);
        ::tcsetattr(slave_, TCSANOW, &t);
    }
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    return "";
}

void ConsolePty::put(uint8_t byte) {
    if (master_ < 0) return;
    char in[256];
    while (::read(master_, in, sizeof in) > 0) {
    }
    ssize_t n;
    do n = ::write(master_, &byte, 1);
    while (n < 0 && errno == EINTR);
    if (n != 1) ++dropped_;
}

void RealtimePacer::pace(double sim_s) {
    const auto due = t0_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               std::chrono::duration<double>(sim_s));
    // Sleep in steps of a few milliseconds: finer is not needed by a person watching.
    if (due - std::chrono::steady_clock::now() > std::chrono::milliseconds(2))
        std::this_thread::sleep_until(due);
}

}  // namespace vardo::tool
