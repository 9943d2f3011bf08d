// The run command as a script or CI sees it: exit status, standard output and error, and
// files that appear whole or not at all.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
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

// A small ELF file for the ARM core: one segment of `bytes` at `load`, no symbols.
void write_foreign_elf(const std::string& path, uint32_t load, uint16_t type = 2) {
    std::string f(52 + 32 + 4, '\0');
    auto put32 = [&f](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) f[at + i] = static_cast<char>(v >> (8 * i));
    };
    auto put16 = [&f](size_t at, uint16_t v) {
        f[at] = static_cast<char>(v);
        f[at + 1] = static_cast<char>(v >> 8);
    };
    f.replace(0, 4,
              "\x7f"
              "ELF");
    f[4] = 1;  // 32-bit
    f[5] = 1;  // little-endian
    f[6] = 1;
    put16(16, type);
    put16(18, 40);  // ARM
    put32(20, 1);
    put32(24, load | 1);
    put32(28, 52);  // program headers
    put16(40, 52);
    put16(42, 32);
    put16(44, 1);
    put16(46, 40);
    put32(52, 1);  // PT_LOAD
    put32(56, 84);
    put32(60, load);
    put32(64, load);
    put32(68, 4);
    put32(72, 4);
    std::ofstream(path, std::ios::binary) << f;
}

TEST_F(ToolCommand, ForeignImagesAndBadNumbersAreRefusedWithASentenceAndNothingLeft) {
    const std::string sim = std::string(VARDO_BINARY_DIR) + "/tools/vardo-sim/vardo-sim";
    write_foreign_elf(at("low.elf"), 0x8000);          // below the flash
    write_foreign_elf(at("bare.elf"), 0x08000000);     // in flash, no stack or heap symbols
    write_foreign_elf(at("object.o"), 0x08000000, 1);  // not linked
    fs::create_directories(dir / "folder");
    // Two gigabytes of zeros: refused by its first bytes, not read whole.
    std::ofstream(at("zeros.elf")).close();
    fs::resize_file(at("zeros.elf"), uint64_t{2} << 30);
    ::mkfifo(at("pipe.csv").c_str(), 0666);
    const std::vector<std::string> before = files();
    const struct {
        std::string args;
        const char* says;
    } cases[] = {
        {"--image " + at("low.elf"), "outside the 64 KiB of flash"},
        {"--image " + at("bare.elf"), "no symbol __stack_limit__"},
        {"--image " + at("object.o"), "not a linked program"},
        {"--image " + at("zeros.elf"), "not an ELF file"},
        {"--image " + at("folder"), "is a folder, not an image"},
        {"--image /dev/zero", "not a regular file"},
        {"--image " + sim, "not a 32-bit little-endian ELF file"},
        {"--image " + at("missing.elf"), "cannot open the image"},
        // An output pipe that nothing reads: refused, never waited on.
        {"--csv " + at("pipe.csv"), "is a pipe that nothing reads"},
        // Numbers are decimal, without spaces; counts are whole.
        {"--tilt 0x10", "--tilt wants degrees"},
        {"--tilt ' 5'", "--tilt wants degrees"},
        {"--tilt '5 '", "--tilt wants degrees"},
        {"--battery inf", "--battery wants volts"},
        {"--seed 0x10", "--seed wants an unsigned integer"},
        {"--seed -1", "--seed wants an unsigned integer"},
        {"--push 1:0x1", "--push wants"},
        {"--param counts_per_rev=4.5", "counts_per_rev wants a whole number"},
        {"--param foo=1", "no parameter is called 'foo'"},
        {"--tilt --quiet", "--tilt needs a value (--quiet is an option"},
        {"--duration 3 --duration=4", "--duration given twice ('--duration 3' and '--duration=4')"},
        {"--csv a.csv --csv b.csv", "--csv given twice"},
        {"--param ke=1 --param ke=0.5", "--param ke given twice"},
        {"--duration 0.002 --plot " + at("p.png"), "--plot needs a run of at least"},
        {"--timeout 0", "--timeout wants"},
        {"--end-on-expect", "--end-on-expect needs --expect-text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        // With a file to write, unless the case gives its own duration or files.
        const bool own = c.args.rfind("--csv ", 0) == 0 || c.args.rfind("--duration ", 0) == 0;
        Outcome o = vardo_sim(own ? "--quiet " + c.args
                                  : "--quiet --duration 0.1 --csv " + at("run.csv") + " " + c.args);
        EXPECT_EQ(o.status, 2) << o.out << o.err;
        EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
        EXPECT_EQ(o.out, "");  // nothing ran
        EXPECT_EQ(o.err.find("terminate"), std::string::npos) << o.err;
        EXPECT_EQ(files(), before);  // no file, no temporary
    }
    // Leading zeros are decimal digits, not an octal prefix.
    Outcome o = vardo_sim("--quiet --duration 0.05 --seed 08");
    EXPECT_EQ(o.status, 0) << o.err;
}

TEST_F(ToolCommand, TheSummaryTellsWhatIsKnownAndScriptsGetItsFacts) {
    const struct {
        std::string args;
        int status;
        std::vector<std::string> says, not_says;
    } cases[] = {
        // A model error: the robot's last state is no fact.
        {"--param rotor_inertia=1e-8 --param gear_ratio=300 --param resistance=0.3 "
         "--param ke=3 --duration 3",
         3,
         {"robot state:      not known: the model failed at", "\"fell_at_s\": null",
          "\"top_speed_m_s\": null", "\"exit_status\": 3"},
         {"fell:", "top speed", "travelled:"}},
        // Over before the bring-up: no blame on the sensor's interrupt.
        {"--duration 0.5",
         0,
         {"none: the run ended before the bring-up finished", "\"control_cycles\": 0"},
         {"interrupt"}},
        {"--duration 0.5 --expect-text nowhere",
         1,
         {"EXPECTATION FAILED: the console never showed \"nowhere\"", "\"failed\""},
         {}},
        // Ended as soon as every expected text has shown: a completed run.
        {"--duration 30 --expect-text 'mpu_set_dmp_state complete' --end-on-expect "
         "--expect-text 'mpu_set_sensor complete'",
         0,
         {"every expected text shown at 1.", "expectations:     all held", "\"all held\""},
         {}},
        {"--duration 0.2 --fault absent", 0, {"\"sensor_identity_failures\": ", "reset"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        fs::remove(at("s.json"));
        Outcome o = vardo_sim("--quiet " + c.args + " --summary-json " + at("s.json"));
        EXPECT_EQ(o.status, c.status) << o.out << o.err;
        std::ifstream j(at("s.json"));
        const std::string both = o.out + std::string(std::istreambuf_iterator<char>(j), {});
        for (const auto& s : c.says)
            EXPECT_NE(both.find(s), std::string::npos) << s << "\n" << both;
        for (const auto& s : c.not_says) EXPECT_EQ(o.out.find(s), std::string::npos) << s;
    }
    Outcome v = vardo_sim("--version");
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out.rfind("vardo-sim ", 0), 0u) << v.out;
    if (fs::exists(VARDO_EMU_IMAGE)) {
        // The image names itself by the linker's build id.
        v = vardo_sim(std::string("--version --image ") + VARDO_EMU_IMAGE);
        EXPECT_EQ(v.status, 0);
        const size_t at = v.out.find("build id ");
        ASSERT_NE(at, std::string::npos) << v.out;
        EXPECT_EQ(v.out.find_first_not_of("0123456789abcdef", at + 9), at + 9 + 40) << v.out;
    }
}

// vardo-sim started directly (its process id known), its output in files of the folder.
struct Child {
    pid_t pid = -1;
    int wait() {
        int st = 0;
        if (::waitpid(pid, &st, 0) != pid) return -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 1000 + WTERMSIG(st);
    }
};

Child start(const std::vector<std::string>& args, const std::string& out) {
    std::vector<std::string> all = {std::string(VARDO_BINARY_DIR) + "/tools/vardo-sim/vardo-sim"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, (out + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    Child c;
    if (posix_spawn(&c.pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) c.pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return c;
}

TEST_F(ToolCommand, EverySignalThatEndsARunLeavesThePreviousFilesAndNoTemporaries) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig);
        for (const auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path());
        std::ofstream(at("run.csv")) << "old";
        Child c = start({"--duration", "3600", "--csv", at("run.csv"), "--console", at("run.bin")},
                        (dir / "stdout.txt").string());
        ASSERT_GT(c.pid, 0);
        // The event: the run is under way once rows reach the temporary.
        for (bool running = false; !running;) {
            for (const auto& e : fs::directory_iterator(dir))
                if (e.path().filename().string().rfind(".run.csv.partial-", 0) == 0 &&
                    fs::file_size(e.path()) > 100'000)
                    running = true;
            if (!running) ::usleep(10'000);
        }
        ::kill(c.pid, sig);
        EXPECT_EQ(c.wait(), 128 + sig);
        std::vector<std::string> left = files();
        EXPECT_EQ(left, (std::vector<std::string>{"run.csv", "stdout.txt", "stdout.txt.err"}));
        std::ifstream f(at("run.csv"));
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), "old");
        std::ifstream out(at("stdout.txt"));
        const std::string text(std::istreambuf_iterator<char>(out), {});
        EXPECT_NE(text.find("ended:            interrupted at"), std::string::npos) << text;
    }
}

TEST_F(ToolCommand, AClosedPipeEndsTheRunAsCtrlCDoes) {
    // The console into `head`, which leaves after three lines.
    const test::CommandResult r = test::run_command(
        std::string(VARDO_BINARY_DIR) + "/tools/vardo-sim/vardo-sim --duration 20 --csv " +
        at("run.csv") + " 2>" + at("err.txt") + " | head -3");
    (void)r;
    EXPECT_EQ(files(), std::vector<std::string>{"err.txt"});
    std::ifstream e(at("err.txt"));
    const std::string err(std::istreambuf_iterator<char>(e), {});
    EXPECT_NE(err.find("interrupted"), std::string::npos) << err;
}

TEST_F(ToolCommand, CtrlCWhileWaitingForTheDebuggerSaysSo) {
    if (!fs::exists(VARDO_EMU_IMAGE)) GTEST_SKIP() << "no MCU image at " << VARDO_EMU_IMAGE;
    Child c = start({"--quiet", "--image", VARDO_EMU_IMAGE, "--gdb", "0", "--csv", at("run.csv")},
                    (dir / "stdout.txt").string());
    ASSERT_GT(c.pid, 0);
    // The event: the line that tells how to connect.
    std::string err;
    while (err.find("gdb: waiting") == std::string::npos || err.back() != '\n') {
        ::usleep(10'000);
        std::ifstream e(at("stdout.txt.err"));
        err.assign(std::istreambuf_iterator<char>(e), {});
    }
    EXPECT_NE(err.find(std::string("gdb-multiarch ") + VARDO_EMU_IMAGE), std::string::npos) << err;
    ::kill(c.pid, SIGINT);
    EXPECT_EQ(c.wait(), 130);
    std::ifstream out(at("stdout.txt"));
    const std::string text(std::istreambuf_iterator<char>(out), {});
    EXPECT_NE(text.find("interrupted while waiting for the debugger"), std::string::npos) << text;
    EXPECT_EQ(files(), (std::vector<std::string>{"stdout.txt", "stdout.txt.err"}));
}

TEST_F(ToolCommand, AReaderThatStopsReadingCannotHoldTheRun) {
    // A pipe whose reader never reads: the writes wait once it is full; the wall-clock
    // limit, and a termination request, still end the run.
    ::mkfifo(at("pipe.csv").c_str(), 0666);
    const int reader = ::open(at("pipe.csv").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    Child c = start({"--quiet", "--duration", "3600", "--timeout", "1", "--csv", at("pipe.csv")},
                    (dir / "stdout.txt").string());
    EXPECT_EQ(c.wait(), 5);
    std::ifstream err(at("stdout.txt.err"));
    EXPECT_NE(std::string(std::istreambuf_iterator<char>(err), {}).find("timed out"),
              std::string::npos);

    // What the first run left in the pipe, read away.
    char buf[4096];
    while (::read(reader, buf, sizeof buf) > 0) {
    }
    Child d = start({"--quiet", "--duration", "3600", "--csv", at("pipe.csv")},
                    (dir / "stdout2.txt").string());
    // The event: the pipe has data (the run writes into it).
    // (Until a writer opens it, the pipe reports a hang-up at once: looked at again.)
    for (pollfd p{reader, POLLIN, 0}; !(p.revents & POLLIN);) {
        ASSERT_GE(::poll(&p, 1, -1), 0);
        if (!(p.revents & POLLIN)) ::usleep(10'000);
    }
    ::kill(d.pid, SIGTERM);
    EXPECT_EQ(d.wait(), 128 + SIGTERM);
    ::close(reader);
}

TEST_F(ToolCommand, OutputsThatWouldNotFitAreRefusedBeforeTheRun) {
    struct statvfs v {};
    ASSERT_EQ(::statvfs(dir.c_str(), &v), 0);
    const double free_bytes = static_cast<double>(v.f_bavail) * static_cast<double>(v.f_frsize);
    // The trace with its PWM lines and the CSV take about 2.7 MB a simulated second: a
    // tenth more than the disk holds.
    const double seconds = free_bytes / 2.4e6;
    if (seconds > 36000) GTEST_SKIP() << "the disk holds even the longest run's trace";
    // --timeout: if the check let it through, the run would end soon, its files discarded.
    Outcome o = vardo_sim("--quiet --timeout 5 --duration " + std::to_string(seconds) +
                          " --vcd-pwm --vcd " + at("big.vcd") + " --csv " + at("big.csv"));
    EXPECT_EQ(o.status, 2) << o.out << o.err;
    EXPECT_NE(o.err.find("would need about"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("free"), std::string::npos) << o.err;
    EXPECT_TRUE(files().empty());
}

}  // namespace
}  // namespace vardo::tool
