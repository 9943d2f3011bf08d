// The console on a pseudo-terminal: a reader of the terminal gets the very bytes the robot
// sends, from the start-up on, in both builds, at the pace of the wall clock, even when it
// flushes the terminal as it opens it (as terminal programs do) and comes after power-on;
// the terminal stays open for it after the end until it closes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/command.h"

namespace {

namespace fs = std::filesystem;

struct PtyRun {
    std::string first_line, pty_bytes, console_file, out;
    bool open_after_summary = false;  // the terminal had not hung up when the summary came
    double wall_s = 0;
    int status = -1;
};

const std::string kClosing = "\xB3\xF6\xC0\xB4\xC1\xCB";  // the start-up's last text

// Reads what is there; false when the terminal hung up.
bool read_some(int fd, std::string* into, int timeout_ms) {
    pollfd pf{fd, POLLIN, 0};
    if (::poll(&pf, 1, timeout_ms) <= 0) return true;
    char buf[4096];
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got <= 0) return false;
    into->append(buf, static_cast<size_t>(got));
    return true;
}

// `late`: the reader comes once the console has printed its first line (bytes are waiting).
PtyRun run_on_pty(const std::string& extra, const std::string& name, bool late) {
    const fs::path dir = fs::path(VARDO_BINARY_DIR) / "tool_pty_test";
    fs::create_directories(dir);
    const fs::path console = dir / (name + ".bin");
    fs::remove(console);
    const std::string cmd =
        std::string(VARDO_BINARY_DIR) + "/tools/vardo-sim/vardo-sim --duration 1.6 " +
        (late ? "" : "--quiet ") + extra + " --console " + console.string() + " 2>&1";
    PtyRun r;
    const auto t0 = std::chrono::steady_clock::now();
    vardo::test::Command p(cmd);
    if (!p.started()) return r;
    p.line(&r.first_line);
    // "console (USART1) on /dev/pts/N: ..."
    const auto on = r.first_line.find(" on /dev/");
    const auto colon = r.first_line.find(':', on);
    if (on != std::string::npos && colon != std::string::npos) {
        const std::string path = r.first_line.substr(on + 4, colon - on - 4);
        if (late)
            for (std::string line; p.line(&line);) {
                r.out += line;
                if (line.find("mpu_set_sensor complete") != std::string::npos) break;
            }
        int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
        if (fd >= 0) {
            // As a terminal program sets the line up, a moment after it opened the line:
            // whatever is queued is thrown away.
            ::usleep(20000);
            termios t{};
            ::tcgetattr(fd, &t);
            ::cfmakeraw(&t);
            ::tcsetattr(fd, TCSAFLUSH, &t);
            ::tcflush(fd, TCIOFLUSH);
            // Until the start-up's closing text (or the terminal hangs up, or a generous
            // time passes).
            for (int waited = 0; waited < 120000 && r.pty_bytes.find(kClosing) == std::string::npos;
                 waited += 100)
                if (!read_some(fd, &r.pty_bytes, 100)) break;
            // Then the summary: the run has ended, and the terminal is still there.
            for (std::string line; p.line(&line);) {
                r.out += line;
                if (line.rfind("---- run summary", 0) == 0) break;
            }
            pollfd pf{fd, POLLIN, 0};
            ::poll(&pf, 1, 0);
            r.open_after_summary = (pf.revents & POLLHUP) == 0;
            while (read_some(fd, &r.pty_bytes, 0) && (pf.revents & POLLIN)) {
                ::poll(&pf, 1, 0);
            }
            ::close(fd);
        }
    }
    r.out += p.rest();
    r.status = p.close();
    r.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::ifstream in(console, std::ios::binary);
    r.console_file.assign(std::istreambuf_iterator<char>(in), {});
    return r;
}

TEST(ToolPty, AFlushingReaderGetsTheStartUpBytesInBothBuildsAndTheTerminalOutlivesTheRun) {
    struct Case {
        std::string name, extra;
        bool late;
    };
    std::vector<Case> cases = {{"wait", "--pty-wait", false}, {"late", "--pty", true}};
    if (fs::exists(VARDO_EMU_IMAGE))
        cases.push_back({"image", "--pty-wait --image " VARDO_EMU_IMAGE, false});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PtyRun r = run_on_pty(c.extra, c.name, c.late);
        ASSERT_EQ(r.status, 0) << r.first_line << r.out;
        EXPECT_NE(r.first_line.find("picocom -b 128000 /dev/"), std::string::npos) << r.first_line;
        ASSERT_FALSE(r.console_file.empty());
        // Byte for byte what the serial line carried from power-on (the terminal passes them
        // raw: no echo, no CR/LF changes), though the reader flushed as it opened.
        EXPECT_EQ(r.pty_bytes, r.console_file);
        EXPECT_EQ(r.pty_bytes.rfind("mpu_set_sensor complete ......\r\n", 0), 0u);
        EXPECT_TRUE(r.open_after_summary);
        // Kept to the wall clock: 1.6 simulated seconds take at least about that long.
        EXPECT_GT(r.wall_s, 1.5);
    }
}

}  // namespace
