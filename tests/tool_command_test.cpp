// The run command as a script or CI sees it: exit status, standard output and error, and
// files that appear whole or not at all.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tools/vardo-sim/outputs.h"
#include "tests/command.h"

namespace vardo::tool {
namespace {

namespace fs = std::filesystem;

struct Outcome {
    int status = -1;
    std::string out, err;
};

// Runs vardo-sim with arguments (already shell-quoted where needed).
Outcome vardo_sim(const std::string& args) {
    // CTest runs each case as a process of its own, in parallel: one error file per case.
    const fs::path dir = fs::path(VARDO_BINARY_DIR) / "tool_command_test";
    fs::create_directories(dir);
    const std::string err_path =
        (dir / (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
                ".stderr.txt"))
            .string();
    const std::string cmd =
        std::string(VARDO_BINARY_DIR) + "/tools/vardo-sim/vardo-sim " + args + " 2>" + err_path;
    Outcome o;
    const test::CommandResult r = test::run_command(cmd);
    o.out = r.out;
    o.status = r.status;
    std::ifstream e(err_path);
    o.err.assign(std::istreambuf_iterator<char>(e), {});
    return o;
}

class ToolCommand : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = fs::path(VARDO_BINARY_DIR) / "tool_command_test" /
              ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    std::string at(const std::string& name) const { return (dir / name).string(); }
    // Files in the folder, temporaries included.
    std::vector<std::string> files() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }
    fs::path dir;
};

TEST_F(ToolCommand, ExitStatusTellsWhatHappened) {
    struct Case {
        std::string args;
        int status;
        const char* on_stdout;
        const char* on_stderr;
    };
    const Case cases[] = {
        {"--quiet --duration 2.5 --expect upright --expect-text 'mpu_set_dmp_state complete' "
         "--fail-text Unsupported",
         0, "expectations:     all held", ""},
        {"--param list", 0, "resistance", ""},
        {"--help", 0, "Exit status", ""},
        {"--duration 0", 2, "", "--duration"},
        {"--param resistance=0", 2, "", "0.3 to 30"},
        {"--quiet --duration 0.5 --expect fallen", 1, "EXPECTATION FAILED", "expected fallen"},
        {"--quiet --duration 0.5 --fail-text 'mpu_set_sensor complete'", 1, "showed", "showed"},
        // A sensor that never answers: no control cycle, but the run completed.
        {"--quiet --duration 0.5 --fault absent", 0, "did not identify itself", ""},
        {"--quiet --duration 0.5 --fault absent --expect upright", 1, "never released", ""},
        // A full disk, found while the run goes on or when the file is closed.
        {"--quiet --duration 0.5 --csv /dev/full", 3, "not written", "/dev/full"},
        {"--quiet --duration 0.5 --console /dev/full", 3, "not written", "/dev/full"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        Outcome o = vardo_sim(c.args);
        EXPECT_EQ(o.status, c.status) << o.out << o.err;
        EXPECT_NE(o.out.find(c.on_stdout), std::string::npos) << o.out;
        EXPECT_NE(o.err.find(c.on_stderr), std::string::npos) << o.err;
    }
}

TEST_F(ToolCommand, BadOutputPathsAreRefusedBeforeTheRunAndNothingIsCreated) {
    fs::create_directories(dir / "sub");
    const struct {
        std::string args;
        const char* says;
    } cases[] = {
        {"--csv " + at("missing/a.csv"), "does not exist"},
        {"--csv " + at("sub"), "is a folder"},
        {"--csv " + at("sub/"), "folder"},
        {"--csv " + at("a.csv") + " --vcd " + dir.string() + "/sub/../a.csv", "same file"},
        {"--csv " + at("a.csv") + " --plot " + at("a.jpg"), ".png, .svg or .pdf"},
        {"--console " + at("c.bin") + " --plot " + at("p"), ".png, .svg or .pdf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        Outcome o = vardo_sim("--quiet --duration 0.1 " + c.args);
        EXPECT_EQ(o.status, 2);
        EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
        EXPECT_EQ(o.out, "");  // nothing ran
    }
    EXPECT_EQ(files(), std::vector<std::string>{"sub"});
    EXPECT_TRUE(fs::is_empty(dir / "sub"));
}

TEST_F(ToolCommand, AFailedRunLeavesThePreviousFilesAndNoTemporaries) {
    // A previous run's files.
    for (const char* name : {"run.csv", "run.vcd", "run.bin"}) std::ofstream(at(name)) << "old";
    // This run fails: the console file is a full disk.
    Outcome o = vardo_sim("--quiet --duration 0.5 --csv " + at("run.csv") + " --vcd " +
                          at("run.vcd") + " --console /dev/full");
    EXPECT_EQ(o.status, 3) << o.out << o.err;
    EXPECT_NE(o.err.find("no files written"), std::string::npos) << o.err;
    EXPECT_EQ(files(), (std::vector<std::string>{"run.bin", "run.csv", "run.vcd"}));
    for (const char* name : {"run.csv", "run.vcd"}) {
        std::ifstream f(at(name));
        std::string s((std::istreambuf_iterator<char>(f)), {});
        EXPECT_EQ(s, "old") << name;
    }
    // A good run replaces them all; its console view shows the closing text decoded, the
    // console file keeps the raw bytes.
    o = vardo_sim("--duration 2.5 --csv " + at("run.csv") + " --vcd " + at("run.vcd") +
                  " --console " + at("run.bin"));
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_EQ(files(), (std::vector<std::string>{"run.bin", "run.csv", "run.vcd"}));
    std::ifstream csv(at("run.csv"));
    std::string header;
    std::getline(csv, header);
    EXPECT_EQ(header.rfind("time_s,pitch_deg,", 0), 0u);
    std::ifstream bin(at("run.bin"), std::ios::binary);
    std::string raw((std::istreambuf_iterator<char>(bin)), {});
    EXPECT_NE(raw.find("mpu_set_sensor complete ......\r\n"), std::string::npos);
    EXPECT_NE(raw.find("\xB3\xF6\xC0\xB4\xC1\xCB"), std::string::npos);
    EXPECT_NE(o.out.find("\xE5\x87\xBA\xE6\x9D\xA5\xE4\xBA\x86"), std::string::npos) << o.out;
}

TEST_F(ToolCommand, AnOutputAppearsOnlyOnCommit) {
    OutputFile f;
    ASSERT_EQ(f.open(at("x.csv"), "--csv"), "");
    std::fputs("data\n", f.file());
    EXPECT_FALSE(fs::exists(at("x.csv")));
    EXPECT_EQ(f.commit(), "");
    EXPECT_TRUE(fs::exists(at("x.csv")));
    OutputFile g;
    ASSERT_EQ(g.open(at("x.csv"), "--csv"), "");
    std::fputs("other\n", g.file());
    g.discard();
    std::ifstream in(at("x.csv"));
    std::string s((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(s, "data\n");
    EXPECT_EQ(files(), std::vector<std::string>{"x.csv"});
}

// A failed expectation (status 1) writes the failing run's files, for CI to keep; the CSV
// starts with the state at power-on.
TEST_F(ToolCommand, AFailedExpectationWritesTheFailingRunsFilesFromPowerOn) {
    for (const char* name : {"run.csv", "run.bin"}) std::ofstream(at(name)) << "old";
    Outcome o = vardo_sim("--quiet --duration 0.5 --tilt 7 --expect fallen --csv " + at("run.csv") +
                          " --console " + at("run.bin"));
    EXPECT_EQ(o.status, 1) << o.out << o.err;
    EXPECT_EQ(files(), (std::vector<std::string>{"run.bin", "run.csv"}));
    std::ifstream csv(at("run.csv"));
    std::string header, first, second;
    std::getline(csv, header);
    std::getline(csv, first);
    std::getline(csv, second);
    EXPECT_EQ(header.rfind("time_s,pitch_deg,", 0), 0u);
    // Held at its tilt, nothing driven yet.
    EXPECT_EQ(first, "0.000,7.00000,0.0000,0,0,0.00000,0.00000,0.00000,0.00000,0.0000,0.0000,1,0");
    EXPECT_EQ(second.rfind("0.002,", 0), 0u) << second;
    std::ifstream bin(at("run.bin"), std::ios::binary);
    std::string raw((std::istreambuf_iterator<char>(bin)), {});
    EXPECT_EQ(raw.rfind("mpu_set_sensor complete", 0), 0u);
}

// An output that is a symbolic link stays one: the file it points to gets the run.
TEST_F(ToolCommand, AnOutputThatIsALinkIsWrittenThroughIt) {
    fs::create_directories(dir / "runs");
    std::ofstream(at("runs/a.csv")) << "old";
    fs::create_symlink("runs/a.csv", dir / "latest.csv");                     // to a file
    fs::create_symlink("runs/new.bin", dir / "latest.bin");                   // dangling, for now
    fs::create_symlink(fs::absolute(dir / "latest.csv"), dir / "again.csv");  // a link's link
    Outcome o = vardo_sim("--quiet --duration 0.3 --csv " + at("again.csv") + " --console " +
                          at("latest.bin"));
    ASSERT_EQ(o.status, 0) << o.out << o.err;
    for (const char* link : {"latest.csv", "latest.bin", "again.csv"})
        EXPECT_TRUE(fs::is_symlink(dir / link)) << link;
    std::ifstream csv(at("runs/a.csv"));
    std::string header;
    std::getline(csv, header);
    EXPECT_EQ(header.rfind("time_s,", 0), 0u);
    EXPECT_GT(fs::file_size(dir / "runs/new.bin"), 0u);
    EXPECT_EQ(files(), (std::vector<std::string>{"again.csv", "latest.bin", "latest.csv", "runs"}));
}

// The trace at 10 ns steps: the same bus traffic for sigrok-cli as at 1 us, and the stop
// set-up times the summary counts (under 600 ns) visible as they are.
TEST_F(ToolCommand, AFinerTraceShowsTheBusTimingAndDecodesTheSame) {
    if (test::run_command("command -v sigrok-cli").out.empty())
        GTEST_SKIP() << "sigrok-cli is not installed";
    std::string decoded[2];
    const char* scales[] = {"1us", "10ns"};
    for (int i = 0; i < 2; ++i) {
        const std::string vcd = at(std::string("run-") + scales[i] + ".vcd");
        Outcome o =
            vardo_sim("--quiet --duration 0.25 --vcd " + vcd + " --vcd-timescale " + scales[i]);
        ASSERT_EQ(o.status, 0) << o.out << o.err;
        decoded[i] = test::run_command("sigrok-cli -i " + vcd +
                                       " -P i2c:scl=SCL:sda=SDA -A i2c=start:repeat-start:stop:"
                                       "ack:nack:address-read:address-write:data-read:data-write")
                         .out;
    }
    EXPECT_NE(decoded[0].find("Address write: 68"), std::string::npos);
    EXPECT_EQ(decoded[0], decoded[1]);
    // Shortest time from SCL rising to SDA rising while SCL is high (a stop).
    std::ifstream in(at("run-10ns.vcd"));
    std::string scl, sda, line;
    uint64_t now = 0, scl_rose = 0, shortest = ~uint64_t{0};
    bool scl_high = false, timescale = false;
    while (std::getline(in, line)) {
        if (line == "$timescale 10 ns $end") timescale = true;
        if (line.rfind("$var wire 1 ", 0) == 0) {
            std::istringstream v(line.substr(12));
            std::string id, name;
            v >> id >> name;
            if (name == "SCL") scl = id;
            if (name == "SDA") sda = id;
        } else if (!line.empty() && line[0] == '#') {
            now = std::stoull(line.substr(1));
        } else if (line.size() > 1 && (line[0] == '0' || line[0] == '1')) {
            const bool high = line[0] == '1';
            const std::string id = line.substr(1);
            if (id == scl) {
                if (high && !scl_high) scl_rose = now;
                scl_high = high;
            } else if (id == sda && high && scl_high && now > 0) {
                shortest = std::min(shortest, (now - scl_rose) * 10);
            }
        }
    }
    EXPECT_TRUE(timescale);
    EXPECT_LT(shortest, 600u) << "ns";
    EXPECT_GT(shortest, 0u);
}

TEST_F(ToolCommand, CtrlCEndsTheRunWithTheSummarySoFarAndNoFiles) {
    std::ofstream(at("run.csv")) << "old";
    // One SIGINT to the command alone, as a terminal's Ctrl-C gives (timeout without
    // --foreground also signals its process group: a second Ctrl-C, which ends at once).
    const std::string cmd = "timeout --foreground --preserve-status -s INT 2 " +
                            std::string(VARDO_BINARY_DIR) +
                            "/tools/vardo-sim/vardo-sim --quiet --duration 3600 --csv " +
                            at("run.csv") + " --console " + at("run.bin") + " 2>/dev/null";
    const test::CommandResult r = test::run_command(cmd);
    const std::string& out = r.out;
    EXPECT_EQ(r.status, 130) << out;
    EXPECT_NE(out.find("ended:            interrupted at"), std::string::npos) << out;
    EXPECT_NE(out.find("control cycles:"), std::string::npos) << out;
    EXPECT_EQ(files(), std::vector<std::string>{"run.csv"});
    std::ifstream f(at("run.csv"));
    std::string s((std::istreambuf_iterator<char>(f)), {});
    EXPECT_EQ(s, "old");
}

}  // namespace
}  // namespace vardo::tool
