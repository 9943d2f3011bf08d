// The console on a pseudo-terminal: a reader of the terminal gets the very bytes the robot
// sends, from the start-up on, in both builds, at the pace of the wall clock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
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
    std::string first_line, pty_bytes, console_file;
    double wall_s = 0;
    int status = -1;
};

PtyRun run_on_pty(const std::string& extra, const std::string& name) {
    const fs::path dir = fs::path(VARDO_BINARY_DIR) / "tool_pty_test";
    fs::create_directories(dir);
    const fs::path console = dir / (name + ".bin");
    fs::remove(console);
    const std::string cmd = std::string(VARDO_BINARY_DIR) +
                            "/tools/vardo-sim/vardo-sim --quiet --pty --duration 1.2 " + extra +
                            " --console " + console.string() + " 2>&1";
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
        int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY);
        if (fd >= 0) {
            // Until the program ends and the terminal hangs up (or a generous time passes).
            for (int waited = 0; waited < 120000;) {
                pollfd pf{fd, POLLIN, 0};
                int n = ::poll(&pf, 1, 100);
                waited += 100;
                if (n <= 0) continue;
                char buf[4096];
                ssize_t got = ::read(fd, buf, sizeof buf);
                if (got <= 0) break;
                r.pty_bytes.append(buf, static_cast<size_t>(got));
            }
            ::close(fd);
        }
    }
    p.rest();
    r.status = p.close();
    r.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::ifstream in(console, std::ios::binary);
    r.console_file.assign(std::istreambuf_iterator<char>(in), {});
    return r;
}

TEST(ToolPty, AReaderOfTheTerminalGetsTheStartUpBytesInBothBuilds) {
    struct Case {
        const char* name;
        std::string extra;
    };
    std::vector<Case> cases = {{"linked", ""}};
    if (fs::exists(VARDO_EMU_IMAGE)) cases.push_back({"image", "--image " VARDO_EMU_IMAGE});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PtyRun r = run_on_pty(c.extra, c.name);
        ASSERT_EQ(r.status, 0) << r.first_line;
        EXPECT_NE(r.first_line.find("picocom -b 128000 /dev/"), std::string::npos) << r.first_line;
        ASSERT_FALSE(r.console_file.empty());
        // Byte for byte what the serial line carried (the terminal passes them raw: no
        // echo, no CR/LF changes), the start-up's text among them.
        EXPECT_EQ(r.pty_bytes, r.console_file);
        EXPECT_NE(r.pty_bytes.find("complete"), std::string::npos);
        // Kept to the wall clock: 1.2 simulated seconds take at least about that long.
        EXPECT_GT(r.wall_s, 1.1);
    }
}

}  // namespace
