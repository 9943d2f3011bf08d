// vardo-campaign: plans refused before anything runs, runs recorded as they end and never
// repeated, the invariants every run is checked for, the faults a campaign meets (a worker
// killed, a run that hangs, Ctrl-C, a full disk, a second campaign on the same database),
// shards that merge into what one machine makes, and the report in a browser.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "tools/vardo-campaign/outcome.h"
#include "tools/vardo-campaign/plan.h"

namespace vardo::campaign {
namespace {

namespace fs = std::filesystem;

const std::string kCampaign =
    std::string(VARDO_BINARY_DIR) + "/tools/vardo-campaign/vardo-campaign";
const std::string kSim = std::string(VARDO_BINARY_DIR) + "/tools/vardo-sim/vardo-sim";

// A status of -1 means the shell could not be started, so it never equals an exit status a test
// expects.
struct Result {
    int status = -1;
    std::string out;
};

// Runs a shell command; its exit status and what it printed on both streams.
Result sh(const std::string& cmd) {
    Result r;
    // The parentheses make the redirection cover the whole of cmd, even with variables set in
    // front of it or a redirection of its own. A command that ends in 2>/dev/null still drops its
    // error output, because the inner redirection is applied later.
    FILE* p = popen(("(" + cmd + ") 2>&1").c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    int st = pclose(p);
    // A shell ended by a signal is reported the way shells do it, 128 plus the signal number:
    // SIGKILL (9) gives 137. A test can then compare one number for both kinds of end.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

// Whatever an earlier execution of the test left is deleted first. An old database would make a
// campaign count its runs as done before and skip them. The name must differ between tests, since
// the whole folder is removed.
fs::path fresh_dir(const std::string& name) {
    const fs::path d = fs::path(VARDO_BINARY_DIR) / "campaign_test" / name;
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
}

// The stream is a temporary, so the file is flushed and closed when the statement ends, and a
// command started on the next line reads the full text. An existing file is replaced. The folder
// must exist already.
void write(const fs::path& p, const std::string& text) {
    std::ofstream(p) << text;
}

// Binary mode keeps the bytes as they are. A file that cannot be opened reads as an empty string,
// so a search in it fails the test rather than passing.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The rows of a campaign database, as text: every column but the wall time (which differs
// from one run of the same plan to the next).
std::map<int64_t, std::string> rows(const fs::path& db, std::map<int64_t, double>* wall = nullptr) {
    std::map<int64_t, std::string> out;
    sqlite3* d = nullptr;
    // Opening read-only never creates the file, so asking for rows before the campaign has made
    // its database gives an empty map and leaves nothing behind.
    // StoppedMidwayKeepsFinishedRunsAndResumes polls in just that state. SQLite can hand out a
    // handle even when opening fails, hence the close on that path.
    if (sqlite3_open_v2(db.c_str(), &d, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(d);
        return out;
    }
    // A campaign may be writing at this moment. Without the wait of up to 10 s, a lock held by the
    // writer would make the query fail at once and look like a database with no rows.
    sqlite3_busy_timeout(d, 10000);
    sqlite3_stmt* q = nullptr;
    // A database whose table does not exist yet fails here and yields an empty map. The statement
    // then stays null, which sqlite3_finalize accepts.
    if (sqlite3_prepare_v2(d, "SELECT * FROM runs ORDER BY id", -1, &q, nullptr) == SQLITE_OK) {
        while (sqlite3_step(q) == SQLITE_ROW) {
            std::string row;
            for (int c = 0; c < sqlite3_column_count(q); ++c) {
                const std::string name = sqlite3_column_name(q, c);
                // The wall time is kept out of the text so that two runs of one plan compare
                // equal. Callers that want to prove a run was not repeated ask for it separately
                // through the second map.
                if (name == "wall_s") {
                    if (wall) (*wall)[sqlite3_column_int64(q, 0)] = sqlite3_column_double(q, c);
                    continue;
                }
                // The text pointer is null for an SQL NULL, which is written as the word NULL and
                // so stays distinct from an empty value. A finished row reads like id=0|seed=1|,
                // with a bar after each value.
                const unsigned char* t = sqlite3_column_text(q, c);
                row += name + "=" + (t ? reinterpret_cast<const char*>(t) : "NULL") + "|";
            }
            out[sqlite3_column_int64(q, 0)] = row;
        }
    }
    sqlite3_finalize(q);
    sqlite3_close(d);
    return out;
}

// Finds a value by the bar in front of its name. In id=0|seed=12| the name seed is found at 4, and
// 4 + 1 + 4 + 1 = 10 is where 12 starts. The name must be a column of the row.
std::string col(const std::string& row, const std::string& name) {
    size_t at = row.find("|" + name + "=");
    // The first column has no bar before it. Starting from -1 puts the imaginary bar just ahead of
    // the row: the unsigned sum on the next line wraps to 0 and then skips the name and its equals
    // sign.
    if (row.rfind(name + "=", 0) == 0) at = static_cast<size_t>(-1);
    at = at + 1 + name.size() + 1;
    return row.substr(at, row.find('|', at) - at);
}

// A stand-in for vardo-sim that hands everything to the real one, except that the run of
// the seed in VARDO_FAKE_KILL_SEED kills itself (SIGKILL), the one in VARDO_FAKE_HANG_SEED
// never ends, the one in VARDO_FAKE_LINGER_SEED leaves a process behind that keeps its output
// open until the file VARDO_FAKE_LINGER exists, and with VARDO_FAKE_GATE runs of seeds above
// 1 wait until that file exists.
fs::path fake_sim(const fs::path& dir) {
    // The script takes the word after --seed as the seed. Calls without one leave it empty and
    // pass the gate, whose numeric comparison needs a number. Both the real simulator and the
    // endless sleep are started with exec, so they replace the shell: the exit status is the
    // simulator's own, and a signal sent to the process reaches the sleep itself.
    const fs::path p = dir / "fake-sim";
    write(p,
          "#!/bin/sh\n"
          "seed=; prev=\n"
          "for a in \"$@\"; do [ \"$prev\" = --seed ] && seed=$a; prev=$a; done\n"
          "[ -n \"$VARDO_FAKE_KILL_SEED\" ] && [ \"$seed\" = \"$VARDO_FAKE_KILL_SEED\" ] && kill "
          "-9 $$\n"
          "[ -n \"$VARDO_FAKE_HANG_SEED\" ] && [ \"$seed\" = \"$VARDO_FAKE_HANG_SEED\" ] && exec "
          "sleep 100000\n"
          "if [ -n \"$VARDO_FAKE_LINGER_SEED\" ] && [ \"$seed\" = \"$VARDO_FAKE_LINGER_SEED\" ]; "
          "then\n"
          "  (while [ ! -e \"$VARDO_FAKE_LINGER\" ]; do sleep 0.05; done) &\n"
          "fi\n"
          "if [ -n \"$VARDO_FAKE_GATE\" ] && [ -n \"$seed\" ] && [ \"$seed\" -gt 1 ]; then\n"
          "  while [ ! -e \"$VARDO_FAKE_GATE\" ]; do sleep 0.05; done\n"
          "fi\n"
          "exec " +
              kSim + " \"$@\"\n");
    fs::permissions(p, fs::perms::owner_all);
    return p;
}

// Two fault kinds times two seeds make four runs, of which the two with an absent sensor fail the
// expectation. BadDatabasesAndOutputsGiveAClearMessageAndLoseNoRun edits this text: it replaces
// the 7 characters at offset 7, which are the quoted name, and looks up the text of the seeds
// line.
const char* kSmallPlan = R"(name = "small"
duration = 3
seeds = 2
[grid]
"fault.kind" = ["none", "absent"]
[expect]
upright = true
)";

// ---- the plan ---------------------------------------------------------------------------

TEST(CampaignPlan, BadPlansAreRefusedWithFileLineAndReasonBeforeAnythingRuns) {
    const fs::path dir = fresh_dir("bad-plans");
    struct Case {
        const char* plan;
        // Matched directly after the plan's path, so :3 means the third line of the text above.
        // The unclosed list at the end has a bare colon, which accepts whatever line the parser
        // reports.
        const char* where;  // file:line
        const char* why;
    } cases[] = {
        {"duration = 2\nspeed = 3\n", ":2", "unknown key 'speed'"},
        {"duration = 2\n[grid]\n\"param.body_mass\" = [0.5, 20]\n", ":3", "0.1 .. 10"},
        {"duration = 2\n[grid]\n\"param.wings\" = [1]\n", ":3", "unknown axis 'param.wings'"},
        {"duration = 2\n[grid]\ntilt = { from = -70, to = 10, steps = 3 }\n", ":3", "-60 .. 60"},
        {"duration = 2\n[grid]\n\"fault.at\" = [1, 2.5]\n\"fault.kind\" = [\"stall\"]\n", ":3",
         "before the end of the run"},
        {"duration = 2\n[sample]\ncount = 0\ntilt = { from = 0, to = 5 }\n", ":3",
         "the sample is empty"},
        {"duration = 2\n[grid]\nbattery = []\n", ":3", "no values"},
        {"duration = 2\n\n[grid]\n\"fault.kind\" = [\"absent\", \"melted\"]\n", ":4",
         "refused by vardo-sim"},
        {"duration = 2\n[fixed]\n\"push.at\" = 1\n", ":1", "push.at and push.size"},
        {"duration = 2\n[expect]\nupright = \"yes\"\n", ":3", "true or false"},
        {"duration = 2\nseeds = [\n", ":", "not TOML"},
    };
    for (const Case& c : cases) {
        const fs::path plan = dir / "plan.toml";
        write(plan, c.plan);
        const fs::path db = dir / "out.db";
        const Result r = sh(kCampaign + " run " + plan.string() + " --db " + db.string());
        EXPECT_EQ(r.status, 2) << c.plan << r.out;
        EXPECT_NE(r.out.find(plan.string() + c.where), std::string::npos) << c.plan << r.out;
        EXPECT_NE(r.out.find(c.why), std::string::npos) << c.plan << r.out;
        // The cases share one database name, so a database made by one refused plan would also
        // fail the cases after it.
        EXPECT_FALSE(fs::exists(db)) << c.plan;
    }
}

TEST(CampaignPlan, ExpandsAGridAndASeededSampleTheSameWayEveryTime) {
    PlanError err;
    auto grid = parse_plan(
        "duration = 4\nseeds = 2\n[grid]\ntilt = { from = 0, to = 0.3, steps = 4 }\n"
        "battery = [9, 12]\n[fixed]\n\"push.at\" = 3\n\"push.size\" = 0.2\n"
        "\"push.direction\" = \"back\"\n",
        "g.toml", nullptr, &err);
    ASSERT_TRUE(grid) << err.str();
    const auto runs = grid->expand();
    // Four tilts, two batteries and two seeds. The seed changes fastest and the tilt slowest, so
    // each tilt fills four runs: run 4 is the first with tilt 0.1, and run 7 = 4 + 2 + 1 has tilt
    // 0.1, battery 12 and seed 2.
    ASSERT_EQ(runs.size(), 4u * 2 * 2);
    // Grid values read as they were meant (0.1, not 0.30000000000000004 / 3).
    EXPECT_EQ(runs[4].inputs[0].second.str(), "0.1");
    const std::string args = [&] {
        std::string s;
        for (const auto& a : runs[7].args) s += a + " ";
        return s;
    }();
    EXPECT_NE(args.find("--seed 2 "), std::string::npos) << args;
    EXPECT_NE(args.find("--tilt 0.1 --battery 12 "), std::string::npos) << args;
    // The direction becomes the sign of the push: a size of 0.2 to the back at 3 s is passed as
    // 3:-0.2.
    EXPECT_NE(args.find("--push 3:-0.2 "), std::string::npos) << args;

    const char* sample =
        "duration = 5\n[sample]\ncount = 50\nseed = 7\n\"fault.kind\" = [\"stall\", "
        "\"missed\"]\n\"fault.at\" = { from = 1, to = 4 }\n";
    // The same text is parsed twice into independent plans. Equal fingerprints show that nothing
    // outside the text takes part in them.
    auto a = parse_plan(sample, "s.toml", nullptr, &err),
         b = parse_plan(sample, "s.toml", nullptr, &err);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->fingerprint(), b->fingerprint());
    std::set<std::string> kinds;
    for (const auto& r : a->expand()) {
        kinds.insert(r.inputs[0].second.text);
        EXPECT_GE(r.inputs[1].second.num, 1);
        EXPECT_LE(r.inputs[1].second.num, 4);
    }
    // With 50 draws both kinds must turn up. The draws follow from the seed in the plan, so this
    // cannot pass one time and fail the next.
    EXPECT_EQ(kinds.size(), 2u);
    // Changes the seed and nothing else. The fingerprint has to change too, because another seed
    // draws other runs and their results must not be mixed with these.
    auto c =
        parse_plan(std::string(sample).replace(std::string(sample).find("seed = 7"), 8, "seed = 8"),
                   "s.toml", nullptr, &err);
    ASSERT_TRUE(c);
    EXPECT_NE(a->fingerprint(), c->fingerprint());

    // A grid with a sample: each grid point drawn `count` times.
    auto both = parse_plan(
        "duration = 5\n[grid]\n\"fault.kind\" = [\"stall\", \"missed\", \"none\"]\n"
        "[sample]\ncount = 4\n\"fault.at\" = { from = 2, to = 3 }\n",
        "b.toml", nullptr, &err);
    ASSERT_TRUE(both) << err.str();
    std::map<std::string, int> per_kind;
    std::set<double> moments;
    for (const auto& r : both->expand()) {
        per_kind[r.inputs[0].second.text]++;
        moments.insert(r.inputs[1].second.num);
    }
    EXPECT_EQ(per_kind, (std::map<std::string, int>{{"missed", 4}, {"none", 4}, {"stall", 4}}));
    // Three kinds times four draws are twelve runs, all with different moments. Were one set of
    // four moments reused for each kind, this would be 4.
    EXPECT_EQ(moments.size(), 12u);
}

// ---- the invariants ---------------------------------------------------------------------

std::string csv_rows(double pitch, double cmd, int ms, double t0 = 1.0) {
    // One sample per millisecond, both wheels driven with the same command, and fallen set above
    // 80 degrees. To append a further stretch, start it where this one ends: 10 rows from 1.0 stop
    // at 1.009, so the next begins at 1.010. A time that does not advance is itself a finding.
    std::string s;
    for (int i = 0; i < ms; ++i) {
        char buf[200];
        std::snprintf(buf, sizeof buf, "%.3f,%.5f,0,%.0f,%.0f,0.1,0.1,0.1,0,0,0,0,%d\n",
                      t0 + i * 0.001, pitch, cmd, cmd, pitch > 80 ? 1 : 0);
        s += buf;
    }
    return s;
}

TEST(CampaignInvariants, TelemetryAndConsoleChecksFindWhatIsWrongAndOnlyThat) {
    const std::string head =
        "time_s,pitch_deg,pitch_rate_dps,cmd_left,cmd_right,wheel_left_m_s,"
        "wheel_right_m_s,speed_m_s,distance_m,current_left_a,current_right_a,"
        "held,fallen\n";
    struct Case {
        std::string csv;
        const char* finding;  // nullptr: none
    } cases[] = {
        {head + csv_rows(2, 500, 50), nullptr},
        // Five samples (one cycle) driven beyond 40 degrees are allowed, six are not.
        {head + csv_rows(2, 500, 10) + csv_rows(45, 500, 5, 1.010) + csv_rows(45, 0, 5, 1.015),
         nullptr},
        {head + csv_rows(2, 500, 10) + csv_rows(45, 500, 6, 1.010) + csv_rows(45, 0, 5, 1.016),
         "motor driven for 6 ms"},
        {head + csv_rows(-50, -300, 20), "motor driven for 20 ms"},
        {head + csv_rows(2, 500, 3) + "1.003,nan,0,0,0,0,0,0,0,0,0,0,0\n", "NaN"},
        {head + csv_rows(2, 9000, 3), "out of its range"},
        {head + csv_rows(2, 0, 3) + csv_rows(2, 0, 1, 1.001), "out of its range"},  // time repeats
        {head + "1.0,2,3\n", "not 13 numbers"},
    };
    for (const Case& c : cases) {
        double top = 0;
        bool upright = false;
        const auto f = check_csv(c.csv, &top, &upright);
        if (!c.finding) {
            EXPECT_TRUE(f.empty()) << c.csv.substr(head.size(), 300) << (f.empty() ? "" : f[0]);
        } else {
            // Exactly one finding, however many samples are wrong: 20 ms driven at -50 degrees is
            // one message that gives the length, not twenty messages. It also shows that no other
            // check objects to the same data.
            ASSERT_EQ(f.size(), 1u) << c.finding;
            EXPECT_NE(f[0].find(c.finding), std::string::npos) << f[0];
        }
        // A run's CSV is checked as it comes through a pipe, in pieces cut anywhere (in a
        // number, at a line's end), the last line perhaps without its line feed.
        for (const std::string& csv : {c.csv, c.csv.substr(0, c.csv.size() - 1)})
            for (size_t piece : {1, 2, 7, 64}) {
                // A new checker for each piece size, since it carries an unfinished line from one
                // feed to the next. The result has to match the check of the whole text, wherever
                // the cuts fall.
                CsvCheck check;
                for (size_t at = 0; at < csv.size(); at += piece)
                    check.feed(csv.data() + at, std::min(piece, csv.size() - at));
                // Both start with values that differ from the expected ones, so the comparisons
                // below fail if finish leaves either unset.
                double top2 = -1;
                bool upright2 = !upright;
                EXPECT_EQ(check.finish(&top2, &upright2), f) << "pieces of " << piece;
                EXPECT_EQ(top2, top) << "pieces of " << piece;
                EXPECT_EQ(upright2, upright) << "pieces of " << piece;
            }
    }
    // Wheel speeds written every way a number can be: each read exactly as strtod reads it.
    for (const char* w :
         {"0.1", "0.3", "-12.34567", "0.00123", "99.999999999999999", "7.0000000000000001", "1e-3",
          "2.5E1", ".75", "-0", "33.", "0.30000000000000004", "98.76543210987654"}) {
        // The number goes into the left wheel's column of the second sample while the other speeds
        // are zero, so the top speed can come from nowhere else.
        const std::string csv =
            head + "1.000,2,0,0,0,0,0,0,0,0,0,0,0\n1.001,2,0,0,0," + w + ",0,0,0,0,0,0,0\n";
        double top = -1;
        bool upright = false;
        EXPECT_TRUE(check_csv(csv, &top, &upright).empty()) << w;
        // Compared for exact equality, not within a tolerance, so a reader that is off by the last
        // bit fails. The top speed is a magnitude: -12.34567 gives 12.34567.
        EXPECT_EQ(top, std::fabs(std::strtod(w, nullptr))) << w;
    }
    struct Con {
        std::string bytes;
        const char* finding;
    } cons[] = {
        {"mpu_set_sensor complete ......\r\n\xB3\xF6\xC0\xB4\xC1\xCB"
         "Encoder_Left=2\nAngle_Balance=-0.5\n\n",
         nullptr},
        {"abc\rdef\r\n", "carriage return"},
        {"abc\x01\r\n", "neither printable"},
        {"Angle_Balance=nan\n", "NAME=NUMBER"},
        {"Moto1=12x\n", "NAME=NUMBER"},
        {"\xB3\xF6 half a closing text\r\n", "neither printable"},
    };
    for (const Con& c : cons) {
        // The six high bytes are accepted as a whole, even with a name and number right behind
        // them. The first two alone are a finding.
        const auto f = check_console(c.bytes);
        if (!c.finding) {
            EXPECT_TRUE(f.empty()) << f[0];
        } else {
            ASSERT_EQ(f.size(), 1u) << c.finding;
            EXPECT_NE(f[0].find(c.finding), std::string::npos) << f[0];
        }
    }
}

// ---- runs into the database -------------------------------------------------------------

TEST(CampaignRun, RecordsEveryRunsOutcomeAndResumesWithoutRepeatingOne) {
    const fs::path dir = fresh_dir("resume");
    write(dir / "small.toml", kSmallPlan);
    const std::string run = kCampaign + " run " + (dir / "small.toml").string() + " -j 4 --db " +
                            (dir / "small.db").string();
    const Result first = sh(run + " --csv " + (dir / "small.csv").string());
    // Exit status 1 means the campaign ran to its end but some run failed, which is different from
    // the 2 given for a refused plan.
    ASSERT_EQ(first.status, 1) << first.out;  // the absent sensor never lets the robot go
    std::map<int64_t, double> wall1, wall2;
    const auto r1 = rows(dir / "small.db", &wall1);
    ASSERT_EQ(r1.size(), 4u) << first.out;
    for (const auto& [id, row] : r1) {
        const bool absent = col(row, "inputs") == "fault.kind=absent";
        EXPECT_EQ(col(row, "result"), absent ? "fail" : "pass") << row;
        EXPECT_EQ(col(row, "upright"), absent ? "0" : "1") << row;
        EXPECT_EQ(col(row, "boot_done"), absent ? "0" : "1") << row;
        // Resets happen, and each is accounted for: no finding.
        EXPECT_EQ(col(row, "resets") != "0", absent) << row;
        EXPECT_EQ(col(row, "findings"), "") << row;
        if (!absent) {
            EXPECT_LT(std::stod(col(row, "pitch_std")), 1) << row;
            EXPECT_GT(std::stod(col(row, "max_wheel_speed")), 0) << row;
        }
        // The command line repeats the run exactly.
        const std::string cmd = col(row, "command");
        EXPECT_NE(cmd.find(kSim), std::string::npos) << cmd;
        // Runs the recorded command by itself, outside the campaign, and expects the verdict the
        // row holds: 1 for the absent sensor, 0 otherwise.
        const Result again = sh(cmd + " >/dev/null");
        EXPECT_EQ(again.status, absent ? 1 : 0) << cmd;
    }
    EXPECT_NE(slurp(dir / "small.csv").find("fault.kind=absent"), std::string::npos);
    const Result second = sh(run);
    EXPECT_EQ(second.status, 1) << second.out;
    EXPECT_NE(second.out.find("4 done before, 0 to run"), std::string::npos) << second.out;
    EXPECT_EQ(rows(dir / "small.db", &wall2), r1);
    // Wall times vary from one execution to the next, so equal values show that the stored rows
    // were kept and not replaced by identical new results.
    EXPECT_EQ(wall1, wall2);  // not run again
}

TEST(CampaignRun, BadDatabasesAndOutputsGiveAClearMessageAndLoseNoRun) {
    const fs::path dir = fresh_dir("faults");
    write(dir / "small.toml", kSmallPlan);
    const std::string plan = (dir / "small.toml").string();
    // A finished campaign to edit, re-use and export.
    ASSERT_EQ(sh(kCampaign + " run " + plan + " --db " + (dir / "done.db").string()).status, 1);
    const auto done = rows(dir / "done.db");
    ASSERT_EQ(done.size(), 4u);
    // Only the name differs here, while the next plan keeps the name and changes the seeds. The
    // two must be told apart, because the messages expected for them are different.
    write(dir / "other.toml", std::string(kSmallPlan).replace(7, 7, "\"other\""));
    write(
        dir / "edited.toml",
        std::string(kSmallPlan).replace(std::string(kSmallPlan).find("seeds = 2"), 9, "seeds = 3"));
    struct Case {
        std::string cmd;
        int status;
        const char* message;
    } cases[] = {
        {kCampaign + " run " + plan + " --db " + (dir / "no/such/folder.db").string(), 2,
         "does not exist"},
        {kCampaign + " run " + plan + " --db /sys/kernel/campaign.db", 2,
         "cannot open for writing"},
        {kCampaign + " run " + (dir / "other.toml").string() + " --db " +
             (dir / "done.db").string(),
         2, "holds the campaign of plan 'small', not 'other'"},
        {kCampaign + " run " + (dir / "edited.toml").string() + " --db " +
             (dir / "done.db").string(),
         2, "before it was edited"},
        {kCampaign + " run " + plan + " --db " + plan, 2, "not a campaign database"},
        {kCampaign + " export " + (dir / "done.db").string() + " --csv /dev/full", 3,
         "No space left on device"},
        {kCampaign + " report " + (dir / "missing.db").string(), 3, "no such file"},
    };
    // The commands that fail on the way out are in the list too: /dev/full accepts being opened
    // and then refuses each write for lack of space. The comparison after the loop shows that none
    // of the commands altered the finished campaign.
    for (const Case& c : cases) {
        const Result r = sh(c.cmd);
        EXPECT_EQ(r.status, c.status) << c.cmd << "\n" << r.out;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << c.cmd << "\n" << r.out;
    }
    EXPECT_EQ(rows(dir / "done.db"), done);

    // A second campaign on a database in use is refused.
    const int fd = open((dir / "done.db").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    // The lock belongs to this open file, so the campaign's own attempt through another descriptor
    // conflicts with it just as it would between two campaigns. LOCK_NB keeps the test from
    // hanging if the lock is taken.
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    const Result busy = sh(kCampaign + " run " + plan + " --db " + (dir / "done.db").string());
    // Closing the descriptor releases the lock. It is done before the checks, so a failed check
    // cannot leave the database locked.
    close(fd);
    EXPECT_EQ(busy.status, 2) << busy.out;
    EXPECT_NE(busy.out.find("in use by another campaign"), std::string::npos) << busy.out;
    EXPECT_EQ(rows(dir / "done.db"), done);
}

// Killed, hung, or ended while a process it started still holds its output open: each run is
// recorded as what it was, and none holds up the others or the campaign's end.
TEST(CampaignRun, AWorkerThatDiesOrHangsIsRecordedAsSuchAndTheRestRun) {
    const fs::path dir = fresh_dir("workers");
    write(dir / "plan.toml", "name = \"workers\"\nduration = 2\nseeds = 5\ntimeout = 20\n");
    const fs::path linger = dir / "linger-ends";
    const Result r =
        sh("VARDO_FAKE_KILL_SEED=2 VARDO_FAKE_HANG_SEED=3 VARDO_FAKE_LINGER_SEED=5 "
           "VARDO_FAKE_LINGER=" +
           linger.string() + " " + kCampaign + " run " + (dir / "plan.toml").string() +
           " -j 4 --sim " + fake_sim(dir).string() + " --db " + (dir / "w.db").string());
    // Written only after the campaign has returned, so the process left by seed 5 was still
    // holding its output open when that run was recorded. Creating the file lets that process end.
    write(linger, "");
    EXPECT_EQ(r.status, 1) << r.out;
    const auto got = rows(dir / "w.db");
    ASSERT_EQ(got.size(), 5u) << r.out;
    // Ids count from 0 and seeds from 1, so id 1 is seed 2, the one that kills itself: 128 + 9 =
    // 137. Id 2 is the hanging seed 3, and id 4 the lingering seed 5.
    EXPECT_EQ(col(got.at(0), "result"), "pass");
    EXPECT_EQ(col(got.at(1), "result"), "died");
    EXPECT_EQ(col(got.at(1), "exit_status"), "137");
    EXPECT_EQ(col(got.at(2), "result"), "timeout");
    EXPECT_NE(col(got.at(2), "expectation_failures").find("wall-time bound of 20 s"),
              std::string::npos);
    EXPECT_EQ(col(got.at(3), "result"), "pass");
    EXPECT_EQ(col(got.at(4), "result"), "pass");
    EXPECT_EQ(col(got.at(4), "boot_done"), "1");  // its summary was read
}

// Stopped by Ctrl-C or killed outright while runs are in progress: the finished runs stay,
// unfinished ones are not reported, and the same command finishes the rest.
TEST(CampaignRun, StoppedMidwayKeepsFinishedRunsAndResumes) {
    for (int sig : {SIGINT, SIGKILL}) {
        const fs::path dir = fresh_dir("stop-" + std::to_string(sig));
        write(dir / "plan.toml", "name = \"stop\"\nduration = 2\nseeds = 3\n");
        const fs::path db = dir / "s.db", gate = dir / "gate";
        const std::string cmd = kCampaign + " run " + (dir / "plan.toml").string() +
                                " -j 3 --sim " + fake_sim(dir).string() + " --db " + db.string();
        pid_t pid = fork();
        if (pid == 0) {
            // Set in the child only. The command that resumes the campaign further down inherits
            // no gate, so its runs go straight through.
            setenv("VARDO_FAKE_GATE", gate.c_str(), 1);
            // The exec inside the command makes the campaign take over the shell's process. The
            // pid from fork is then the campaign itself, and the signal does not stop at a shell
            // in between.
            execl("/bin/sh", "sh", "-c", ("exec " + cmd + " >/dev/null 2>&1").c_str(), nullptr);
            _exit(127);
        }
        // Seed 1 finishes; seeds 2 and 3 wait at the gate.
        while (rows(db).empty()) {
            // With WNOHANG, waitpid returns 0 while the child is still running. Anything else
            // means no further row will come, and the loop would otherwise poll forever.
            ASSERT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "the campaign ended early";
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        kill(pid, sig);
        int st = 0;
        waitpid(pid, &st, 0);
        if (sig == SIGINT) {
            // On Ctrl-C the campaign must end by itself with 128 + 2 = 130. Dying of the signal
            // would not satisfy WIFEXITED.
            EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 130) << st;
        } else {
            EXPECT_TRUE(WIFSIGNALED(st)) << st;
            // What else a killed campaign can leave there: a run's file of its own (an earlier
            // version's printed summary, say), of a run the next campaign does not make again.
            write(db.string() + ".d/run-99.out", "left behind");
        }
        const auto kept = rows(db);
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(col(kept.begin()->second, "seed"), "1");
        // Opens the gate for simulators that outlived a killed campaign and are still polling for
        // the file.
        write(gate, "");
        const Result rest = sh(cmd);
        EXPECT_EQ(rest.status, 0) << rest.out;
        EXPECT_NE(rest.out.find("1 done before, 2 to run"), std::string::npos) << rest.out;
        const auto all = rows(db);
        EXPECT_EQ(all.size(), 3u);
        EXPECT_EQ(all.begin()->second, kept.begin()->second);
        // Nothing of the stopped runs is left beside the database.
        EXPECT_FALSE(fs::exists(db.string() + ".d"));
    }
}

// ---- shards, merge, report --------------------------------------------------------------

TEST(CampaignShards, MergedShardsEqualTheCampaignRunOnOneMachine) {
    const fs::path dir = fresh_dir("shards");
    write(dir / "plan.toml",
          "name = \"shards\"\nduration = 2\nseeds = 2\n[grid]\ntilt = [3, 25]\n"
          "[expect]\nupright = true\n");
    const std::string plan = (dir / "plan.toml").string();
    ASSERT_EQ(sh(kCampaign + " run " + plan + " -j 4 --db " + (dir / "local.db").string()).status,
              0);
    for (const char* k : {"1", "2"})
        ASSERT_EQ(sh(kCampaign + " run " + plan + " -j 2 --shard " + k + "/2 --db " +
                     (dir / (std::string("shard-") + k + ".db")).string())
                      .status,
                  0);
    EXPECT_EQ(rows(dir / "shard-1.db").size(), 2u);
    const std::string shards = (dir / "shard-1.db").string() + " " + (dir / "shard-2.db").string();
    const Result m = sh(kCampaign + " merge " + (dir / "merged.db").string() + " " + shards);
    ASSERT_EQ(m.status, 0) << m.out;
    // The rows include the ids and the command lines, so a shard must number its runs as the whole
    // plan does and not from its own start.
    EXPECT_EQ(rows(dir / "merged.db"), rows(dir / "local.db"));
    EXPECT_EQ(rows(dir / "merged.db").size(), 4u);

    // Shards of another plan, or an incomplete set, are not merged.
    write(dir / "other.toml",
          "name = \"shards\"\nduration = 2\nseeds = 2\n[grid]\ntilt = [3, 26]\n"
          "[expect]\nupright = true\n");
    // The plan keeps its name and its number of runs, and differs in one tilt. As shard 2 of 2 it
    // would complete the set with shard 1, so only the content of the plan can give the mismatch
    // away.
    ASSERT_EQ(sh(kCampaign + " run " + (dir / "other.toml").string() + " --shard 2/2 --db " +
                 (dir / "other-2.db").string())
                  .status,
              0);
    const Result mixed = sh(kCampaign + " merge " + (dir / "mixed.db").string() + " " +
                            (dir / "shard-1.db").string() + " " + (dir / "other-2.db").string());
    EXPECT_EQ(mixed.status, 2) << mixed.out;
    EXPECT_NE(mixed.out.find("shards of different plans"), std::string::npos) << mixed.out;
    EXPECT_FALSE(fs::exists(dir / "mixed.db"));
    const Result part = sh(kCampaign + " merge " + (dir / "part.db").string() + " " +
                           (dir / "shard-1.db").string());
    EXPECT_EQ(part.status, 2) << part.out;
    EXPECT_NE(part.out.find("shards missing (of 2): 2"), std::string::npos) << part.out;
}

TEST(CampaignReport, APageWithTheMapFindingsFailuresAndFiguresOpensInABrowser) {
    ASSERT_EQ(std::system("command -v chromium >/dev/null"), 0)
        << "needs chromium (scripts/install-deps)";
    const fs::path dir = fresh_dir("report");
    write(dir / "plan.toml",
          "name = \"report\"\nduration = 3\n[grid]\n\"param.body_mass\" = [0.5, 0.91]\n"
          "tilt = [5, 59]\n[expect]\nupright = true\n");
    const Result r = sh(kCampaign + " run " + (dir / "plan.toml").string() + " -j 4 --db " +
                        (dir / "r.db").string() + " --report " + (dir / "out").string());
    ASSERT_EQ(r.status, 1) << r.out;  // let go at 59 degrees, it falls
    ASSERT_TRUE(fs::exists(dir / "out/map.png"));
    ASSERT_TRUE(fs::exists(dir / "out/curve-tilt.png"));
    const std::string page = (dir / "out/report.html").string();
    const std::string flags =
        "--headless --no-sandbox --disable-gpu --no-first-run --disable-sync "
        "--disable-background-networking --user-data-dir=" +
        (dir / "profile").string();
    // The page is read as the browser has parsed it, not as the file was written. The browser's
    // own messages are dropped so that they cannot match a search.
    const Result dom = sh("chromium " + flags + " --dump-dom 'file://" + page + "' 2>/dev/null");
    ASSERT_NE(dom.out.find("id=\"figures\""), std::string::npos) << dom.out.substr(0, 500);
    EXPECT_NE(dom.out.find("data-runs=\"4\""), std::string::npos);
    // The map: four cells, the default robot at 5 degrees stays up, at 59 it does not.
    EXPECT_NE(dom.out.find("data-x=\"0.91\" data-y=\"5\" data-share=\"1.0000\""),
              std::string::npos);
    EXPECT_NE(dom.out.find("data-x=\"0.91\" data-y=\"59\" data-share=\"0.0000\""),
              std::string::npos);
    EXPECT_NE(dom.out.find("class=\"cell def\" data-x=\"0.91\" data-y=\"5\""), std::string::npos);
    // Findings come before failures, failures carry the command that repeats them.
    const size_t findings = dom.out.find("id=\"findings\""),
                 failures = dom.out.find("id=\"failures\"");
    ASSERT_NE(failures, std::string::npos);
    // This also fails when the findings section is absent, since npos is larger than any position.
    EXPECT_LT(findings, failures);
    // The search starts at the failures section, so the same command shown earlier in the page
    // does not count.
    EXPECT_NE(dom.out.find("--tilt 59", failures), std::string::npos);
    EXPECT_NE(dom.out.find("data:image/png;base64,"), std::string::npos);
    EXPECT_EQ(dom.out.find("http"), std::string::npos);  // nothing fetched
    EXPECT_EQ(sh("chromium " + flags + " --window-size=1100,1400 --screenshot=" +
                 (dir / "report.png").string() + " 'file://" + page + "'")
                  .status,
              0);
    // Only the browser's profile is removed. The report and its screenshot stay in the test's
    // folder to be looked at.
    fs::remove_all(dir / "profile");
}

}  // namespace
}  // namespace vardo::campaign
