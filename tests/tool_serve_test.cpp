// The live bench: what a page may send, who may open the stream, what a page's actions do
// to the run (and that the command line it offers replays it byte for byte), bad input, and
// the page itself in headless Chromium.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include "tests/command.h"
#include "tools/vardo-sim/serial.h"
#include "tools/vardo-sim/serve.h"

namespace vardo::tool {
namespace {

namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

const std::string kSim = std::string(VARDO_BINARY_DIR) + "/tools/vardo-sim/vardo-sim";

TEST(LiveCommand, TakesTheCommandsAndRefusesEverythingElse) {
    struct Case {
        const char* text;
        bool ok;
        LiveCommand::Kind kind = LiveCommand::Pause;
        double value = 0;
    };
    const Case cases[] = {
        {"push 0.5", true, LiveCommand::Push, 0.5},
        {"push -5", true, LiveCommand::Push, -5},
        {"push 0.12345", true, LiveCommand::Push, 0.123},  // as the replay carries it
        {"battery 9.5", true, LiveCommand::Battery, 9.5},
        {"battery 0", true, LiveCommand::Battery, 0},
        {"speed max", true, LiveCommand::Speed, 0},
        {"speed 0.01", true, LiveCommand::Speed, 0.01},
        {"fault absent", true, LiveCommand::Fault},
        {"fault nack=3", true, LiveCommand::Fault},
        {"hold", true, LiveCommand::Hold},
        {"letgo", true, LiveCommand::LetGo},
        {"reset", true, LiveCommand::Reset},
        {"pause", true, LiveCommand::Pause},
        {"resume", true, LiveCommand::Resume},
        {"step", true, LiveCommand::Step},
        {"", false},
        {"push", false},
        {"push 6", false},
        {"push 0", false},
        {"push nan", false},
        {"push inf", false},
        {"push 1e0", false},
        {"push 0x1", false},
        {"push  1", false},
        {"push 0.5\n", false},
        {"hold now", false},
        {"battery -1", false},
        {"battery 25.3", false},
        {"speed 0", false},
        {"speed 101", false},
        {"fault bogus", false},
        {"fault nack=x", false},
        {"launch", false},
        {"PUSH 1", false},
        {"push 1\xff", false},
    };
    for (const Case& c : cases) {
        std::string why;
        std::optional<LiveCommand> got = parse_live_command(c.text, &why);
        EXPECT_EQ(got.has_value(), c.ok) << "'" << c.text << "': " << why;
        if (!c.ok) {
            EXPECT_FALSE(why.empty()) << c.text;
            continue;
        }
        if (!got) continue;
        EXPECT_EQ(got->kind, c.kind) << c.text;
        EXPECT_DOUBLE_EQ(got->value, c.value) << c.text;
    }
    std::string why;
    EXPECT_FALSE(parse_live_command(std::string(1000, 'x'), &why));
}

// vardo-sim serving, its standard output read as it goes.
struct Served {
    explicit Served(const std::string& args) : cmd(kSim + " --quiet " + args + " 2>&1") {
        std::string line;
        while (cmd.line(&line)) {
            out += line;
            if (auto at = line.find("live page: http://127.0.0.1:"); at != std::string::npos) {
                port = static_cast<uint16_t>(std::atoi(line.c_str() + at + 28));
                break;
            }
        }
    }
    std::string rest() { return out += cmd.rest(); }
    test::Command cmd;
    std::string out;
    uint16_t port = 0;
};

// A page's side of the stream: a WebSocket client that waits at most a minute for anything.
class Page {
  public:
    Page(uint16_t port, const std::string& origin, const std::string& host = "") : ws_(ioc_) {
        tcp::resolver r(ioc_);
        net::connect(ws_.next_layer(), r.resolve("127.0.0.1", std::to_string(port)));
        timeval tv{60, 0};
        ::setsockopt(ws_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ws_.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
            if (!origin.empty()) req.set(beast::http::field::origin, origin);
        }));
        const std::string h = host.empty() ? "127.0.0.1:" + std::to_string(port) : host;
        ws_.handshake(h, "/ws", ec_);
    }
    bool open() const { return !ec_; }
    void send(const std::string& text) {
        ws_.text(true);
        ws_.write(net::buffer(text));
    }
    void send_binary(const std::string& bytes) {
        ws_.binary(true);
        ws_.write(net::buffer(bytes));
    }
    // The next message; empty when the stream ended.
    std::string next() {
        beast::flat_buffer b;
        beast::error_code ec;
        ws_.read(b, ec);
        if (ec) return "";
        return beast::buffers_to_string(b.data());
    }
    // Messages until one holds `what` (returned); empty when the stream ended first.
    std::string until(const std::string& what) {
        for (;;) {
            std::string m = next();
            if (m.empty() || m.find(what) != std::string::npos) return m;
        }
    }

  private:
    net::io_context ioc_;
    websocket::stream<tcp::socket> ws_;
    beast::error_code ec_;
};

double number_after(const std::string& m, const std::string& key) {
    const size_t at = m.find("\"" + key + "\":");
    return at == std::string::npos ? -1 : std::atof(m.c_str() + at + key.size() + 3);
}

std::string string_after(const std::string& m, const std::string& key) {
    const size_t at = m.find("\"" + key + "\":\"");
    if (at == std::string::npos) return "";
    std::string out;
    for (size_t i = at + key.size() + 4; i < m.size() && m[i] != '"'; ++i) {
        if (m[i] == '\\') ++i;
        out += m[i];
    }
    return out;
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Paused, stepped, pushed, held and let go, the supply turned down, a sensor fault and a
// reset, then run out as fast as it goes: the command line the page offers at the end makes
// the same run, byte for byte.
TEST(LiveServe, WhatThePageDidReplaysExactlyFromTheOfferedCommandLine) {
    const fs::path dir = fs::path(VARDO_BINARY_DIR) / "tool_serve_test";
    fs::create_directories(dir);
    const fs::path live_csv = dir / "live.csv", replay_csv = dir / "replay.csv";
    Served sim("--duration 4 --csv " + live_csv.string() + " --serve 0");
    ASSERT_NE(sim.port, 0) << sim.out;
    Page page(sim.port, "http://127.0.0.1:" + std::to_string(sim.port));
    ASSERT_TRUE(page.open());
    ASSERT_NE(page.until("\"type\":\"hello\""), "");
    // Each command waits for the run to have taken the one before: a step shows as a paused
    // frame further on.
    double t = -1;
    auto paused_after = [&](double after) {
        for (;;) {
            const std::string f = page.until("\"paused\":true");
            if (f.empty() || number_after(f, "time") > after) return f;
        }
    };
    page.send("pause");
    std::string f = paused_after(-1);
    ASSERT_NE(f, "");
    page.send("step");  // to the first control cycle: the robot let go
    for (;;) {
        f = paused_after(number_after(f, "time"));
        ASSERT_NE(f, "");
        if (f.find("\"held\":false") != std::string::npos) break;
    }
    t = number_after(f, "time");
    bool faulted = false;
    EXPECT_GT(t, 1.0);  // the firmware's start-up is over a second
    for (const char* c : {"push 0.4", "step", "hold", "step", "letgo", "step", "battery 10.5",
                          "step", "fault missed", "step", "reset", "step"}) {
        page.send(c);
        faulted |= std::string(c).rfind("fault", 0) == 0;
        if (std::string(c) == "step") {
            f = paused_after(t);
            ASSERT_NE(f, "") << c;
            const double next = number_after(f, "time");
            // To the next control cycle: 5 ms on, until the sensor's packets stop coming.
            if (!faulted) {
                EXPECT_LT(next, t + 0.0101) << "one control cycle";
            }
            t = next;
        }
    }
    page.send("speed max");
    page.send("resume");
    const std::string end = page.until("\"type\":\"end\"");
    ASSERT_NE(end, "");
    std::string replay = string_after(end, "replay");
    const std::string rest = sim.rest();
    EXPECT_EQ(sim.cmd.close(), 0) << rest;
    for (const char* part : {"--push ", "--hold ", "--let-go ", "--battery-at ", ":10.5",
                             "--fault missed@", "--reset "})
        EXPECT_NE(replay.find(part), std::string::npos) << part << " in " << replay;
    EXPECT_NE(rest.find("bench:            battery 10.5 V at"), std::string::npos) << rest;
    EXPECT_NE(rest.find("bench:            held by hand at"), std::string::npos) << rest;
    EXPECT_NE(rest.find("fault:            missed from"), std::string::npos) << rest;
    // The replay, written to another file.
    const size_t at = replay.find(live_csv.string());
    ASSERT_NE(at, std::string::npos) << replay;
    replay.replace(at, live_csv.string().size(), replay_csv.string());
    ASSERT_EQ(replay.rfind("vardo-sim ", 0), 0u) << replay;
    replay.replace(0, 9, kSim);
    const test::CommandResult again = test::run_command(replay + " 2>&1");
    EXPECT_EQ(again.status, 0) << again.out;
    const std::string a = slurp(live_csv), b = slurp(replay_csv);
    EXPECT_GT(a.size(), 100000u);
    EXPECT_TRUE(a == b) << "the replay differs from the live run: " << replay;
    // The summaries alike, bar the page's address and the file's name.
    auto summary = [](const std::string& s, const std::string& csv) {
        std::string out;
        for (size_t at = 0, nl; at < s.size(); at = nl + 1) {
            nl = s.find('\n', at);
            if (nl == std::string::npos) nl = s.size();
            std::string line = s.substr(at, nl - at);
            if (line.rfind("live page:", 0) == 0 || line.rfind("simulated:", 0) == 0) continue;
            if (size_t c = line.find(csv); c != std::string::npos) line.erase(c);
            out += line + "\n";
        }
        return out;
    };
    EXPECT_EQ(summary(rest, live_csv.string()), summary(again.out, replay_csv.string()));
}

// Pages from elsewhere are turned away; a page's garbage is refused one message at a time and
// the run goes on; an oversized message ends that page's stream, not the others'.
TEST(LiveServe, ForeignPagesAndGarbageAreRefusedAndTheRunGoesOn) {
    Served sim("--duration 10 --serve 0");
    ASSERT_NE(sim.port, 0) << sim.out;
    const std::string self = "127.0.0.1:" + std::to_string(sim.port);
    const std::pair<std::string, std::string> foreign[] = {
        {"", ""},                                            // no origin (not a browser's page)
        {"http://evil.example", ""},                         // another site's page
        {"http://evil.example:" + std::to_string(sim.port),  // a name rebound to 127.0.0.1
         "evil.example:" + std::to_string(sim.port)},
    };
    for (const auto& [origin, host] : foreign)
        EXPECT_FALSE(Page(sim.port, origin, host).open()) << origin;

    Page page(sim.port, "http://" + self), other(sim.port, "http://" + self);
    ASSERT_TRUE(page.open());
    ASSERT_TRUE(other.open());
    const std::string garbage[] = {"",           "launch",       "push 99",    "push",
                                   "battery x",  "{\"push\":1}", "fault none", "speed 0",
                                   "push 1\x01", "\xc3\xa9"};
    const int n = 1000;
    for (int i = 0; i < n; ++i) page.send(garbage[i % std::size(garbage)]);
    page.send_binary("push 1");
    int errors = 0;
    double t0 = -1, t1 = -1;
    while (errors < n + 1) {
        const std::string m = page.next();
        ASSERT_NE(m, "") << errors;
        if (m.find("\"type\":\"error\"") != std::string::npos) ++errors;
        if (m.find("\"type\":\"frame\"") != std::string::npos)
            (t0 < 0 ? t0 : t1) = number_after(m, "time");
    }
    EXPECT_EQ(errors, n + 1);
    page.send(std::string(LiveServer::kMaxMessage + 1, 'x'));
    EXPECT_EQ(page.until("\"never\""), "");  // the server closed this page's stream
    // The run went on for the other page, and ends as it should.
    other.send("speed max");
    const std::string end = other.until("\"type\":\"end\"");
    EXPECT_NE(end.find("end of run at 10.000 s"), std::string::npos) << end;
    EXPECT_EQ(sim.cmd.close(), 0) << sim.rest();
}

TEST(LiveServe, AnAddressThatCannotBeListenedOnIsRefusedWithItsStatus) {
    net::io_context ioc;
    tcp::acceptor taken(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    const std::string port = std::to_string(taken.local_endpoint().port());
    struct Case {
        std::string args;
        int status;
        const char* says;
    };
    const Case cases[] = {
        {"--serve " + port, 7, "is taken"},
        {"--serve 127.0.0.1:" + port, 7, "is taken"},
        {"--serve 192.0.2.1:0", 7, "cannot listen"},  // not an address of this machine
        {"--serve nowhere:0", 7, "not an IP address"},
        {"--serve 70000", 2, "--serve wants"},
        {"--serve :80", 2, "--serve wants"},
        {"--speed 2", 2, "--speed needs --serve"},
        {"--serve 0 --speed 0", 2, "--speed wants"},
        {"--hold 20 --duration 10", 2, "after the end"},
        {"--battery-at 1:30", 2, "--battery-at wants"},
    };
    for (const Case& c : cases) {
        const test::CommandResult r = test::run_command(kSim + " --quiet " + c.args + " 2>&1");
        EXPECT_EQ(r.status, c.status) << c.args << ": " << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << c.args << ": " << r.out;
    }
}

// The page in a real browser: it shows the robot balancing, a press of push shows in the
// pitch it draws, and the console goes on. The screenshot stays in the build folder.
TEST(LiveServe, BrowserPushShowsInThePitchAndTheConsoleGoesOn) {
    ASSERT_EQ(std::system("command -v chromium >/dev/null && command -v node >/dev/null"), 0)
        << "needs chromium and node (scripts/install-deps)";
    const fs::path dir = fs::path(VARDO_BINARY_DIR) / "tool_serve_test";
    fs::create_directories(dir);
    const fs::path shot = dir / "live.png";
    fs::remove(shot);
    Served sim("--duration 60 --serve 0");
    ASSERT_NE(sim.port, 0) << sim.out;
    const std::string cmd =
        "NODE_PATH=" + std::string(VARDO_BINARY_DIR) + "/tools/vardo-sim/web/node_modules node " +
        VARDO_SOURCE_DIR +
        "/tests/tool_serve_browser.js http://127.0.0.1:" + std::to_string(sim.port) + "/ " +
        shot.string() + " 2>&1";
    const test::CommandResult r = test::run_command(cmd);
    ASSERT_EQ(r.status, 0) << r.out;
    auto num = [&](const std::string& key) { return number_after(r.out, key); };
    EXPECT_LT(num("pitchBefore"), 1.0) << r.out;  // balancing, quietly
    EXPECT_GT(num("pitchAfter"), 2.0) << r.out;   // the push, drawn
    const size_t after = r.out.find("\"after\"");
    ASSERT_NE(after, std::string::npos) << r.out;
    EXPECT_GT(number_after(r.out.substr(after), "consoleChars"),
              number_after(r.out, "consoleChars"))
        << r.out;
    EXPECT_NE(r.out.find("\"errors\":[]"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("--push "), std::string::npos) << r.out;  // in the replay line
    EXPECT_TRUE(fs::exists(shot));
    // Done with it: the run ends at once.
    Page page(sim.port, "http://127.0.0.1:" + std::to_string(sim.port));
    ASSERT_TRUE(page.open());
    page.send("speed max");
    std::string end = page.until("\"type\":\"end\"");
    EXPECT_EQ(sim.cmd.close(), 0) << sim.rest();
}

TEST(SerialTelemetry, ParsesTheFirmwaresLinesAndNothingElse) {
    const std::pair<const char*, bool> cases[] = {
        {"Angle_Balance=-1.609507", true},
        {"Moto1=895", true},
        {"Encoder_Right=-4", true},
        {"Velocity_Pwm=0", true},
        {"", false},
        {"=3", false},
        {"Moto1=", false},
        {"Moto1=8x", false},
        {"Moto 1=3", false},
        {"mpu_set_sensor complete ......", false},
        {"Angle_Balance=nan", false},
        {"Angle_Balance=1e3", false},
        {"Moto1=--", false},
    };
    for (const auto& [line, ok] : cases) EXPECT_EQ(parse_telemetry(line).has_value(), ok) << line;
    EXPECT_DOUBLE_EQ(parse_telemetry("Angle_Balance=-1.609507")->value, -1.609507);
    EXPECT_EQ(parse_telemetry("Moto2=709")->name, "Moto2");
}

// The simulator's own console on a pseudo-terminal stands in for the robot on its adapter:
// the telemetry read, logged line by line and shown on the page; the port going away (the
// simulator ending) said so, and nothing fatal.
TEST(SerialTelemetry, ReadsTheSimulatorsPtyEndToEnd) {
    const fs::path dir = fs::path(VARDO_BINARY_DIR) / "tool_serve_test";
    fs::create_directories(dir);
    const fs::path log = dir / "serial.csv";
    fs::remove(log);
    test::Command robot(kSim + " --quiet --pty --duration 5 2>&1");
    std::string line, pts;
    while (pts.empty() && robot.line(&line))
        if (auto at = line.find("/dev/pts/"); at != std::string::npos)
            pts = line.substr(at, line.find(':', at) - at);
    ASSERT_FALSE(pts.empty());
    // Ended by the test once it has seen the port go away (its shell's process id is its own).
    test::Command reader("echo $$; exec " + kSim + " --quiet --serial " + pts + " --csv " +
                         log.string() + " --serve 0 2>&1");
    std::string out;
    ASSERT_TRUE(reader.line(&line));
    const pid_t pid = std::atoi(line.c_str());
    uint16_t port = 0;
    while (port == 0 && reader.line(&line)) {
        out += line;
        if (auto at = line.find("live page: http://127.0.0.1:"); at != std::string::npos)
            port = static_cast<uint16_t>(std::atoi(line.c_str() + at + 28));
    }
    ASSERT_GT(pid, 1);
    ASSERT_NE(port, 0) << out;
    Page page(port, "http://127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(page.open());
    EXPECT_NE(page.until("\"mode\":\"serial\""), "");
    // A frame that draws the robot from a telemetry block.
    const std::string f = page.until("\"points\":[[");
    ASSERT_NE(f, "");
    page.send("push 1");
    EXPECT_NE(page.until("\"type\":\"error\""), "");  // a real robot is only watched
    EXPECT_NE(page.until("the port went away"), "");
    ::kill(pid, SIGINT);
    out += reader.rest();
    EXPECT_EQ(reader.close(), 130) << out;  // interrupted, the log kept
    robot.close();
    EXPECT_NE(out.find("the port went away"), std::string::npos) << out;
    const std::string csv = slurp(log);
    EXPECT_NE(csv.find("\"mpu_set_sensor complete ......\",0\n"), std::string::npos) << csv;
    EXPECT_NE(csv.find("\"Angle_Balance="), std::string::npos) << csv;
    EXPECT_NE(csv.find("\"Moto1="), std::string::npos) << csv;
    size_t lines = 0;
    for (char c : csv) lines += c == '\n';
    EXPECT_NE(out.find("lines read:       " + std::to_string(lines - 1) + " "), std::string::npos)
        << out;  // every line read is in the log
}

TEST(SerialTelemetry, ADeviceThatCannotBeReadIsRefusedWithItsStatus) {
    const std::pair<std::string, int> cases[] = {
        {"--serial /dev/vardo-no-such-adapter", 7},
        {"--serial /dev/null", 7},  // not a terminal
        {"--serial /dev/null --vcd x.vcd", 2},
        {"--serial /dev/null --push 1:1", 2},
    };
    for (const auto& [args, status] : cases) {
        const test::CommandResult r = test::run_command(kSim + " " + args + " 2>&1");
        EXPECT_EQ(r.status, status) << args << ": " << r.out;
        EXPECT_NE(r.out.find("vardo-sim: "), std::string::npos) << args << ": " << r.out;
    }
}

}  // namespace
}  // namespace vardo::tool
