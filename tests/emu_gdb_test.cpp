// The GDB server on the emulated image: its answers to malformed packets over a real socket,
// and a whole gdb-multiarch session against vardo-sim.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "emu/gdb_server.h"
#include "emu/target.h"
#include "emu_fixture.h"
#include "tests/command.h"
#include "sim/run/run.h"
#include "sim/trace/vcd.h"
#include "tools/vardo-sim/csv.h"

extern char** environ;

namespace vardo::emu::testing {
namespace {

namespace fs = std::filesystem;

std::string frame(const std::string& payload) {
    unsigned sum = 0;
    for (unsigned char c : payload) sum += c;
    char tail[4];
    std::snprintf(tail, sizeof tail, "#%02x", sum & 0xFF);
    return "$" + payload + tail;
}

int connect_to(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// What the server sends back for `raw`: "-", or "+" and the packet's payload.
std::string talk(int fd, const std::string& raw) {
    ::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL);
    std::string in;
    for (;;) {
        if (in == "-") return in;
        auto hash = in.find('#');
        if (in.size() > 1 && in[0] == '+' && hash != std::string::npos && in.size() >= hash + 3) {
            ::send(fd, "+", 1, MSG_NOSIGNAL);
            return "+" + in.substr(2, hash - 2);
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, -1) <= 0) return in + " (no answer)";
        char buf[4096];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return in + " (connection closed)";
        in.append(buf, static_cast<size_t>(n));
    }
}

class EmuGdb : public EmuTest {};

TEST_F(EmuGdb, MalformedPacketsGetErrorRepliesAndTheServerCarriesOn) {
    start_core();
    GdbServer server(0);
    RunResult result;
    std::thread target([&] { result = server.run(*core, sim::kTicksPerSecond); });
    int fd = -1;
    struct Join {  // ends the target thread whatever the test's outcome
        std::thread& t;
        int& fd;
        ~Join() {
            if (fd >= 0) ::send(fd, frame("k").data(), 6, MSG_NOSIGNAL);
            if (t.joinable()) t.join();
            if (fd >= 0) ::close(fd);
        }
    } join{target, fd};
    for (int i = 0; i < 500 && fd < 0; ++i) {
        fd = connect_to(server.port());
        if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_GE(fd, 0);
    // A second client is turned away while the first is served.
    int other = connect_to(server.port());
    ASSERT_GE(other, 0);

    // A breakpoint left in place: the target stops on it, and a step leaves it.
    ASSERT_EQ(talk(fd, frame("s")), "+T05");
    const std::string second = talk(fd, frame("pf")).substr(1);
    uint32_t at = 0;
    for (int i = 3; i >= 0; --i) at = at << 8 | std::stoul(second.substr(2 * i, 2), nullptr, 16);
    char z[32];
    std::snprintf(z, sizeof z, "Z0,%x,2", at);
    ASSERT_EQ(talk(fd, frame(z)), "+OK");
    EXPECT_EQ(talk(fd, frame("qRcmd,7265736574")).substr(0, 2), "+7");  // monitor reset
    EXPECT_EQ(talk(fd, frame("c")), "+T05");
    EXPECT_EQ(talk(fd, frame("pf")), "+" + second);
    EXPECT_LT(board->now(), sim::kTicksPerSecond / 1000) << "stopped there only on a later pass";
    EXPECT_EQ(talk(fd, frame("s")), "+T05");
    EXPECT_NE(talk(fd, frame("pf")), "+" + second) << "the step stayed on the breakpoint";
    z[0] = 'z';
    ASSERT_EQ(talk(fd, frame(z)), "+OK");
    EXPECT_EQ(talk(fd, frame("qRcmd,7265736574")).substr(0, 2), "+7");
    const sim::Ticks halted_at = board->now();

    struct Row {
        std::string raw, reply;
    } rows[] = {
        {"$g#00", "-"},                       // bad checksum
        {"$m20000000,4#zz", "-"},             // checksum not hex
        {frame("mzz,4"), "+E01"},             // bad hex address
        {frame("m20000000"), "+E01"},         // no length
        {frame("m20000000,100000"), "+E01"},  // more than a packet holds
        {frame("m00100000,4"), "+E01"},       // nothing there
        {frame("p17"), "+E01"},               // register 23: out of range
        {frame("pq"), "+E01"},
        {frame("P0=1234"), "+E01"},  // short value
        {frame("Pff=00000000"), "+E01"},
        {frame("G00"), "+E01"},                   // short register block
        {frame("M20000000,4:zzzzzzzz"), "+E01"},  // bad data
        {frame("M20000000,4:0011"), "+E01"},      // length and data disagree
        {frame("M08000000,4:00000000"), "+E01"},  // flash is not written
        {frame("Z0,zz,2"), "+E01"},
        {frame("Z0"), "+E01"},
        {frame("qRcmd,zz"), "+E01"},
        {frame("qXfer:features:read:target.xml:zz"), "+E01"},
        {frame("vMustReplyEmpty"), "+"},
        {frame("qNoSuchThing"), "+"},
        {frame("Z2,40010c08,4"), "+E01"},      // watchpoints: SRAM only
        {frame("Z5,20000000,4"), "+"},         // no such kind
        {"+++\x03junk" + frame("?"), "+S05"},  // noise before a packet
        {frame("p10"), "+00000001"},           // xPSR: the Thumb bit
        {frame("M20000100,4:78563412"), "+OK"},
        {frame("m20000100,4"), "+78563412"},
        {frame("P0=efbeadde"), "+OK"},
        {frame("p0"), "+efbeadde"},
    };
    for (const auto& row : rows) EXPECT_EQ(talk(fd, row.raw), row.reply) << row.raw;
    // The reset vector's PC, from the vector table at the start of flash.
    uint32_t reset_vector = image->segments().front().bytes[4] |
                            image->segments().front().bytes[5] << 8 |
                            image->segments().front().bytes[6] << 16 |
                            uint32_t{image->segments().front().bytes[7]} << 24;
    char pc[16];
    std::snprintf(pc, sizeof pc, "%02x%02x%02x%02x", (reset_vector & ~1u) & 0xFF,
                  (reset_vector >> 8) & 0xFF, (reset_vector >> 16) & 0xFF, reset_vector >> 24);
    EXPECT_EQ(talk(fd, frame("pf")), std::string("+") + pc);
    std::string xml = talk(fd, frame("qXfer:features:read:target.xml:0,fff"));
    EXPECT_NE(xml.find("org.gnu.gdb.arm.m-profile"), std::string::npos);
    for (const char* r : {"\"xpsr\"", "\"msp\"", "\"psp\"", "\"primask\"", "\"basepri\"",
                          "\"faultmask\"", "\"control\""})
        EXPECT_NE(xml.find(r), std::string::npos) << r;
    // A peripheral register through the board: RCC_CR at reset, the internal oscillator on
    // and ready with its trim at the middle.
    EXPECT_EQ(talk(fd, frame("m40021000,4")), "+83000000");

    char byte = 0;
    pollfd p{other, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 2000), 1);
    EXPECT_EQ(::recv(other, &byte, 1, 0), 0) << "the second client should have been closed";
    ::close(other);

    EXPECT_EQ(board->now(), halted_at) << "board time moved while the target was halted";
    EXPECT_EQ(talk(fd, frame("s")), "+T05");

    // A fault halts the target with SIGSEGV, its reason sent to GDB's console first.
    ASSERT_EQ(talk(fd, frame("Pf=00001000")), "+OK");  // PC where there is no memory
    const std::string c = frame("c");
    ::send(fd, c.data(), c.size(), MSG_NOSIGNAL);
    std::string in;
    while (in.find("$T0b#") == std::string::npos) {
        pollfd wait{fd, POLLIN, 0};
        ASSERT_EQ(::poll(&wait, 1, 60000), 1) << in;
        char buf[512];
        ssize_t got = ::recv(fd, buf, sizeof buf, 0);
        ASSERT_GT(got, 0) << in;
        in.append(buf, static_cast<size_t>(got));
    }
    EXPECT_NE(in.find("$O"), std::string::npos) << in;
    EXPECT_LT(in.find("$O"), in.find("$T0b#"));

    ::send(fd, frame("k").data(), 6, MSG_NOSIGNAL);
    target.join();
    EXPECT_TRUE(result.killed);
    EXPECT_EQ(result.reason, "killed from the debugger");
}

// What a run leaves that the firmware's behaviour shows in: the console bytes with the
// board time of each, the samples as the CSV has them, and the trace of the bus and motor pins.
struct Recording {
    std::string console, csv, vcd;
    uint64_t waits_done_whole = 0;  // microsecond waits not executed (none under a debugger)
};

Recording record_image_run(GdbServer* gdb) {
    EmulatedImage target(image_path());
    target.debug_with(gdb);
    sim::Scenario sc;
    sc.duration_s = 2.2;  // the control cycle starts at about 1.6 s
    sim::RunOptions o;
    o.firmware = &target;
    o.record_samples = false;
    Recording r;
    o.on_console = [&](const sim::ConsoleByte& c) {
        r.console += std::to_string(c.at) + ":" + std::to_string(c.value) + "\n";
    };
    o.on_sample = [&](const sim::Sample& s) { r.csv += tool::csv_row(s); };
    std::FILE* vcd_file = std::tmpfile();
    std::unique_ptr<sim::VcdTrace> vcd;
    o.on_start = [&](sim::Board& b) {
        vcd = std::make_unique<sim::VcdTrace>(b, vcd_file);
        const sim::PinId pins[] = {{sim::PB, 8},  {sim::PB, 9},  {sim::PB, 5},
                                   {sim::PB, 13}, {sim::PB, 12}, {sim::PB, 14},
                                   {sim::PB, 15}, {sim::PB, 1},  {sim::PB, 0}};
        for (const auto& pin : pins) vcd->add(pin, pin.name());
        vcd->start();
    };
    o.on_end = [&](sim::Board&) { vcd.reset(); };
    sim::RunResult result = sim::run_scenario(sc, o);
    EXPECT_FALSE(result.failure) << result.reason;
    std::rewind(vcd_file);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, vcd_file)) > 0) r.vcd.append(buf, n);
    std::fclose(vcd_file);
    r.waits_done_whole = target.core()->counters().waits_shortcut;
    return r;
}

uint32_t vector(const ElfImage& image, unsigned exception) {
    const auto& b = image.segments().front().bytes;
    const unsigned at = 4 * exception;
    return (b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t{b[at + 3]} << 24) & ~1u;
}

std::string hex(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "%x", v);
    return b;
}

// A debugger that stops the image and lets it go on changes nothing it does: breakpoints
// hit (inside a block of translated code and at its start), steps, a watchpoint hit, a
// breakpoint never reached, pauses to look for Ctrl-C, a detach. The same bytes as without.
TEST_F(EmuGdb, AStoppedAndResumedRunIsTheRunWithoutTheDebugger) {
    const Recording free_run = record_image_run(nullptr);
    ASSERT_FALSE(free_run.console.empty());
    EXPECT_GT(free_run.waits_done_whole, 0u);

    GdbServer server(0);
    int fd = connect_to(server.port());  // the server listens from its construction
    ASSERT_GE(fd, 0);
    const std::string handler = hex(vector(*image, 16 + 23));  // EXTI9_5: the control cycle
    const std::string never = hex(vector(*image, 3));          // the hard fault's
    const std::string moto2 = hex(image->require("Moto2"));
    std::vector<std::string> replies;
    std::thread client([&] {
        auto say = [&](const std::string& p) {
            replies.push_back(p + " -> " + talk(fd, frame(p)));
        };
        say("vCont?");
        say("Z1," + never + ",2");
        say("Z0," + handler + ",2");
        say("vCont;c");  // to the first control cycle
        for (int i = 0; i < 6; ++i) say("vCont;s:1;c");
        say("pf");  // where the steps went: a breakpoint there for the next cycle
        const std::string pc = replies.back().substr(replies.back().size() - 8);
        uint32_t at = 0;
        for (int i = 3; i >= 0; --i) at = at << 8 | std::stoul(pc.substr(2 * i, 2), nullptr, 16);
        say("c");  // to the next cycle
        say("z0," + handler + ",2");
        say("Z0," + hex(at) + ",2");
        say("c");
        say("z0," + hex(at) + ",2");
        say("Z2," + moto2 + ",4");  // the motor command the cycle writes
        say("c");
        say("z2," + moto2 + ",4");
        say("s");
        say("s");
        say("D");
    });
    const Recording debugged = record_image_run(&server);
    client.join();
    ::close(fd);
    std::string log;
    for (const auto& r : replies) log += r + "\n";
    SCOPED_TRACE(log);
    ASSERT_EQ(replies.size(), 22u);
    EXPECT_EQ(replies[0], "vCont? -> +vCont;c;C;s;S");
    EXPECT_EQ(replies[3], "vCont;c -> +T05");
    EXPECT_EQ(replies[11], "c -> +T05");
    EXPECT_EQ(replies[14], "c -> +T05");
    EXPECT_EQ(replies[17], "c -> +T05watch:" + moto2 + ";");
    EXPECT_EQ(replies[21], "D -> +OK");
    EXPECT_TRUE(free_run.console == debugged.console) << "the console differs";
    EXPECT_TRUE(free_run.csv == debugged.csv) << "the samples differ";
    EXPECT_TRUE(free_run.vcd == debugged.vcd) << "the pin trace differs";
    EXPECT_EQ(debugged.waits_done_whole, 0u) << "the wait was done whole under the debugger";
}

// Runs `command` through the shell in the background; returns its pid.
pid_t spawn_shell(const std::string& command) {
    pid_t pid = -1;
    const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
        return -1;
    return pid;
}

std::string slurp(const fs::path& p) {
    std::ifstream f(p);
    return {std::istreambuf_iterator<char>(f), {}};
}

TEST_F(EmuGdb, GdbMultiarchBreaksStepsReadsAndDetaches) {
    if (std::system("command -v gdb-multiarch >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "gdb-multiarch is not installed (apt-get install gdb-multiarch, or "
                        "scripts/install-deps)";
    const fs::path dir = fs::path(VARDO_BINARY_DIR) / "emu_gdb_test";
    fs::create_directories(dir);
    const fs::path err = dir / "vardo-sim.stderr.txt", out = dir / "vardo-sim.stdout.txt";
    fs::remove(err);
    pid_t sim_pid = spawn_shell(std::string("exec ") + VARDO_BINARY_DIR +
                                "/tools/vardo-sim/vardo-sim --quiet --duration 2 --image " +
                                image_path() + " --gdb 0 >" + out.string() + " 2>" + err.string());
    ASSERT_GT(sim_pid, 0);
    // The port it chose, from its message.
    const std::string waiting = "waiting on 127.0.0.1:";
    std::string log;
    // Until it says so, or ends.
    int status = 0;
    bool ended = false;
    while (log.find(waiting) == std::string::npos && !ended) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ended = waitpid(sim_pid, &status, WNOHANG) == sim_pid;
        log = slurp(err);
    }
    auto at = log.find(waiting);
    ASSERT_NE(at, std::string::npos) << log;
    const std::string port = std::to_string(std::stoi(log.substr(at + waiting.size())));

    const fs::path script = dir / "session.gdb";
    // gdb waits 2 s for each reply by default, then sends again and may lose its place: a
    // loaded machine can take longer.
    std::ofstream(script) << "set pagination off\n"
                             "set remotetimeout 100000\n"
                             "set confirm off\n"
                             "target remote :" +
                                 port +
                                 "\n"
                                 "print/x $pc\n"
                                 "break EXTI9_5_IRQHandler\n"
                                 "continue\n"
                                 "print $xpsr & 0x1ff\n"
                                 "print Angle_Balance\n"
                                 "continue\n"
                                 "print Angle_Balance\n"
                                 "x/wx 0x40010C08\n"
                                 "print/x $pc\n"
                                 "stepi\n"
                                 "print/x $pc\n"
                                 "delete\n"
                                 "watch Angle_Balance\n"
                                 "continue\n"
                                 "delete\n"
                                 "monitor reset\n"
                                 "maintenance flush register-cache\n"
                                 "print/x $pc\n"
                                 "detach\n";
    const std::string cmd =
        "gdb-multiarch -nx -batch -x " + script.string() + " " + image_path() + " 2>&1";
    const vardo::test::CommandResult gdb = vardo::test::run_command(cmd);
    const std::string& session = gdb.out;
    if (!ended) waitpid(sim_pid, &status, 0);
    SCOPED_TRACE(session + "\n--- vardo-sim:\n" + slurp(err));
    EXPECT_EQ(gdb.status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the run goes on to its end after the detach";

    // Halted at the reset vector, then in the handler of exception 16 + 23 (EXTI9_5).
    std::vector<std::string> values;  // of the "$N = value" lines, in order
    for (size_t i = 0; (i = session.find('$', i)) != std::string::npos; ++i) {
        size_t eq = session.find(" = ", i), nl = session.find('\n', i);
        if (eq == std::string::npos || nl < eq || (i > 0 && session[i - 1] != '\n')) continue;
        values.push_back(session.substr(eq + 3, nl - eq - 3));
    }
    ASSERT_EQ(values.size(), 7u);
    EXPECT_NE(session.find("Breakpoint 1, "), std::string::npos);
    EXPECT_EQ(values[1], "39");
    // The second cycle has measured the tilt the robot is held at (5 degrees): the continue
    // left the breakpoint and ran a whole cycle.
    EXPECT_NE(values[2], values[3]);
    EXPECT_NEAR(std::stod(values[3]), 5.0, 2.0);
    // GPIOB's input register, from the model: SDA and SCL (PB9, PB8) idle high.
    auto idr = session.find("0x40010c08:");
    ASSERT_NE(idr, std::string::npos);
    uint32_t pins = std::stoul(session.substr(session.find("0x", idr + 11)), nullptr, 16);
    EXPECT_EQ(pins & 0x300u, 0x300u);
    EXPECT_NE(values[4], values[5]) << "stepi did not move the PC";
    EXPECT_EQ(values[6], values[0]) << "monitor reset did not restart from the vector table";
    // The next cycle writes the pitch: a watchpoint stops there.
    EXPECT_NE(session.find("Hardware watchpoint 2: Angle_Balance"), std::string::npos);
    EXPECT_NE(session.find("New value = "), std::string::npos);
    EXPECT_NE(session.find("(Remote target) detached"), std::string::npos);
}

}  // namespace
}  // namespace vardo::emu::testing
