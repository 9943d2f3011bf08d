// The run tool's reading of a run: the start-up story from the console, the expectations,
// the CSV columns, the plot's reduction.
#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "tools/vardo-sim/csv.h"
#include "tools/vardo-sim/plot.h"
#include "tools/vardo-sim/summary.h"

namespace vardo::tool {
namespace {

// The same text as kSteps[0], so a complete start-up carries it twice in a row: once as the line
// that opens an attempt, once as the first of the steps. When it shows only once and a reset
// follows, the cases below expect the story to read that attempt as one that got no answer.
const std::string kFirst = "mpu_set_sensor complete ......\r\n";
// Raw bytes that are not valid UTF-8. The expectation cases match them in two ways: byte for byte,
// and as the three characters the console view shows in their place.
const std::string kClosing = "\xB3\xF6\xC0\xB4\xC1\xCB";
// In the order the lines appear in a complete start-up. A step counts as failed when its line is
// absent although the closing text came, so the cases build their consoles by leaving lines out.
const char* const kSteps[] = {"mpu_set_sensor complete ......\r\n",
                              "mpu_configure_fifo complete ......\r\n",
                              "mpu_set_sample_rate complete ......\r\n",
                              "dmp_load_motion_driver_firmware complete ......\r\n",
                              "dmp_set_orientation complete ......\r\n",
                              "dmp_enable_feature complete ......\r\n",
                              "dmp_set_fifo_rate complete ......\r\n",
                              "mpu_set_dmp_state complete ......\r\n"};

// A run whose console held `text`, sent from `at` seconds on one byte a microsecond, with
// resets at the given times.
struct Console {
    sim::RunResult r;
    // Time of the next byte in seconds. Each say() starts it afresh from its own `at`, so a later
    // text does not continue where the last one stopped; callers must give times in ascending
    // order themselves.
    double t = 0;
    // Returns the object itself so that texts and resets chain in the order they happen in the
    // run.
    Console& say(const std::string& text, double at) {
        t = at;
        for (char c : text) {
            // Seconds become ticks of a 72 MHz clock, so neighbouring bytes lie about 72 ticks
            // apart; the cast drops any fraction of a tick.
            r.console.push_back({static_cast<sim::Ticks>(t * 72e6), static_cast<uint8_t>(c)});
            t += 1e-6;
        }
        return *this;
    }
    // Keeps the event list and the counter in step, since the story needs both: the number of
    // resets and the time of the one that began the successful attempt.
    Console& reset(double at) {
        r.events.push_back({sim::RunEvent::Reset, at, "system reset"});
        ++r.resets;
        return *this;
    }
};

// Joins the step lines, leaving out those that begin with `skip`. The empty case has to be tested
// first: every string starts with the empty string, so find("") gives 0 and all the lines would be
// dropped.
std::string all_steps_but(const std::string& skip) {
    std::string s;
    for (const char* m : kSteps)
        if (skip.empty() || std::string(m).find(skip) != 0) s += m;
    return s;
}

// Each case builds a console, asks bringup_story() for its account and looks for phrases in it.
// Only fragments are compared, so the wording around them may change without touching the test.
TEST(ToolSummary, TheStartUpIsToldFromTheConsoleLines) {
    struct Case {
        const char* name;
        Console console;
        // Fragments that must appear and fragments that must not. The second list catches a story
        // that adds a wrong conclusion to a right one.
        std::vector<std::string> says, not_says;
    };
    std::vector<Case> cases;
    // The console holds 335 bytes, one a microsecond, so the last one comes at about 0.003335 s.
    // That still reads 0.003 with three decimals, whichever byte the time is taken from.
    cases.push_back({"complete",
                     Console().say(kFirst + all_steps_but("") + kClosing, 0.003),
                     {"bring-up finished at 0.003 s"},
                     {"failed", "identify"}});
    // Every attempt stops after the opening line and ends in a reset. The last reset has nothing
    // after it, so the loop must be told as lasting to the end of the run.
    cases.push_back(
        {"identity never given",
         Console()
             .say(kFirst, 0.01)
             .reset(0.02)
             .say(kFirst, 0.03)
             .reset(0.04)
             .say(kFirst, 0.05)
             .reset(0.06),
         {"did not identify itself", "reset the processor 3 times", "to the end of the run"},
         {"finished"}});
    // The run stops seven characters into the second opening line. A cut-off line must count
    // neither as an answer nor as the end of the loop.
    cases.push_back({"identity never given, the run ends inside the message",
                     Console().say(kFirst, 0.01).reset(0.02).say(kFirst.substr(0, 7), 0.03),
                     {"reset the processor 1 time", "to the end of the run"},
                     {"finished"}});
    // The second attempt is dated from the reset at 0.02 s that started it, not from its first
    // byte at 0.03 s; hence the expected 0.020.
    cases.push_back(
        {"identity given after a reset",
         Console().say(kFirst, 0.01).reset(0.02).say(kFirst + all_steps_but("") + kClosing, 0.03),
         {"reset the processor 1 time", "answered at the attempt from 0.020 s",
          "bring-up finished"},
         {}});
    // The closing text is printed here too, although no step succeeded. Its presence alone must
    // therefore not make the story say "finished" once the revision line has been seen.
    cases.push_back(
        {"mpu_init failed, unsupported revision",
         Console().say(kFirst + "Unsupported software product rev 3.\n" + kClosing, 0.01),
         {"mpu_init failed", "revision 3, which is not supported", "control cycle cannot run"},
         {"finished"}});
    // One missing step does not undo the finish: the closing text came, so both statements are
    // expected. The newline in "dmp_set_fifo_rate\n" looks for that name at the end of a line,
    // which would mean that a step whose line did arrive had been listed as failed.
    cases.push_back({"one step failed",
                     Console().say(kFirst + all_steps_but("dmp_enable_feature") + kClosing, 0.01),
                     {"steps that failed", "dmp_enable_feature", "bring-up finished"},
                     {"dmp_set_fifo_rate\n", "mpu_init"}});
    // The second copy of the line shows that the attempt got past its opening, but without the
    // closing text the story may claim no more than an unfinished start-up.
    cases.push_back(
        {"not finished", Console().say(kFirst + kSteps[0], 0.01), {"had not finished"}, {}});
    for (const Case& c : cases) {
        // Names the case in a failure message; without it, a failure inside the loop would show
        // only the shared line.
        SCOPED_TRACE(c.name);
        const std::string story = bringup_story(c.console.r);
        for (const auto& s : c.says) EXPECT_NE(story.find(s), std::string::npos) << story;
        for (const auto& s : c.not_says) EXPECT_EQ(story.find(s), std::string::npos) << story;
    }
}

// Runs option parsing and the judgement together: the arguments are given as typed on the command
// line, and each failure must contain the expected fragment, in the order given.
TEST(ToolSummary, ExpectationsHoldOrSayWhichFailed) {
    // The member is copied out before the temporary Console ends. "rev" starts nine bytes in, at
    // about 1.000009 s, which is why its failure below is reported at 1.000 s.
    sim::RunResult upright = Console().say("Moto1=12\nrev\n", 1.0).r;
    upright.released_s = 0.1;
    // Copied after released_s is set, so this run differs from the upright one only in the fall.
    sim::RunResult fallen = upright;
    fallen.fallen_at_end = true;
    fallen.fell_at_s = 2;
    sim::RunResult held = upright;
    // A negative time stands for "never happened". A robot still held has not shown that it can
    // balance, so being upright is not enough for the expectation.
    held.released_s = -1;
    // The closing text has no line end of its own, so "Balance" follows it directly in the stream.
    // The case that matches across lines depends on this, as it does on the carriage return before
    // it being dropped from the view.
    const sim::RunResult closing = Console()
                                       .say("mpu_set_dmp_state complete ......\r\n", 1.4)
                                       .say(kClosing, 1.448)
                                       .say("Balance\r\n", 2.0)
                                       .r;

    struct Case {
        const char* name;
        std::vector<std::string> args;
        // Points at the runs declared above, which have to outlive the table.
        const sim::RunResult* run;
        std::vector<std::string> failed;  // parts of each failure, in order
    };
    // An empty `failed` list means that the expectations hold. Text is searched for both in the
    // decoded view and in the raw bytes: "......\r\n" with the raw closing bytes matches only the
    // stream as sent, "......\n" with the decoded characters only the view.
    const Case cases[] = {
        {"all hold",
         {"--expect-text", "Moto1=", "--fail-text", "Unsupported", "--expect", "upright"},
         &upright,
         {}},
        {"missing text", {"--expect-text", "Velocity"}, &upright, {"never showed \"Velocity\""}},
        {"forbidden text", {"--fail-text", "rev"}, &upright, {"showed \"rev\" at 1.000 s"}},
        {"upright wanted", {"--expect", "upright"}, &fallen, {"it had fallen"}},
        {"upright but held", {"--expect", "upright"}, &held, {"never released"}},
        {"fallen wanted", {"--expect", "fallen"}, &upright, {"not lying on the floor"}},
        {"fallen holds", {"--expect", "fallen"}, &fallen, {}},
        // The console view's text: the closing text decoded, carriage returns dropped; and
        // the raw bytes for a text given as bytes.
        {"decoded text expected", {"--expect-text", "\u51FA\u6765\u4E86"}, &closing, {}},
        {"decoded text forbidden",
         {"--fail-text", "\u51FA\u6765"},
         &closing,
         {"showed \"\u51FA\u6765\" at 1.448 s"}},
        {"raw bytes expected", {"--expect-text", "......\r\n" + kClosing}, &closing, {}},
        {"raw bytes forbidden", {"--fail-text", kClosing}, &closing, {"at 1.448 s"}},
        {"across lines as the view shows them",
         {"--expect-text", "......\n\u51FA\u6765\u4E86Bal"},
         &closing,
         {}},
        {"decoded, not in this run", {"--expect-text", "\u51FA\u6765"}, &upright, {"never"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ParseResult p = parse_options(c.args);
        // An option that failed to parse would leave the expectations incomplete, and the result
        // below would then say nothing about the judgement itself.
        ASSERT_EQ(p.error, "");
        std::vector<std::string> got = failed_expectations(p.options, *c.run);
        // Stops the test on a different count, because the loop indexes both lists with the same
        // i.
        ASSERT_EQ(got.size(), c.failed.size());
        for (size_t i = 0; i < got.size(); ++i)
            EXPECT_NE(got[i].find(c.failed[i]), std::string::npos) << got[i];
    }
}

TEST(ToolSummary, CsvColumnsCarryTheirOwnQuantities) {
    // The values all differ, so two swapped columns cannot pass unnoticed. They are also exact in
    // binary and short in decimal, for instance 0.0625, so formatting and reading back loses
    // nothing and they can be compared as equal.
    sim::Sample s;
    s.t_s = 1.5;
    s.pitch_deg = 2.25;
    s.pitch_rate_dps = -3.5;
    s.cmd[0] = 100;
    s.cmd[1] = -200;
    s.wheel_speed[0] = 0.125;
    s.wheel_speed[1] = -0.25;
    s.speed = 0.0625;
    s.distance = 4.5;
    s.current[0] = 1.25;
    s.current[1] = -0.5;
    s.held = false;
    s.fallen = true;
    // Takes the line by value because it strips the newline, which would otherwise stay attached
    // to the last field and spoil the comparison of the last column's name.
    auto split = [](std::string line) {
        std::vector<std::string> out;
        if (!line.empty() && line.back() == '\n') line.pop_back();
        std::stringstream ss(line);
        for (std::string f; std::getline(ss, f, ',');) out.push_back(f);
        return out;
    };
    std::vector<std::string> names = split(csv_header());
    std::vector<std::string> values = split(csv_row(s));
    // A header and a row of different lengths would shift names against values, and values[i]
    // could run past its end.
    ASSERT_EQ(names.size(), values.size());
    const std::pair<const char*, double> expected[] = {{"time_s", 1.5},
                                                       {"pitch_deg", 2.25},
                                                       {"pitch_rate_dps", -3.5},
                                                       {"cmd_left", 100},
                                                       {"cmd_right", -200},
                                                       {"wheel_left_m_s", 0.125},
                                                       {"wheel_right_m_s", -0.25},
                                                       {"speed_m_s", 0.0625},
                                                       {"distance_m", 4.5},
                                                       {"current_left_a", 1.25},
                                                       {"current_right_a", -0.5},
                                                       {"held", 0},
                                                       {"fallen", 1}};
    // Guards expected[i] in the loop, and makes a newly added column fail here until it gets its
    // own entry.
    ASSERT_EQ(names.size(), std::size(expected));
    for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(names[i], expected[i].first);
        EXPECT_DOUBLE_EQ(std::stod(values[i]), expected[i].second) << names[i];
    }
}

// Rows are formatted without printf; their text stays what printf gives for the columns'
// formats, on the values where the two ways could part: rounding halves, negative zero,
// values that round to zero from below, large and non-finite ones.
TEST(ToolSummary, CsvRowIsPrintfText) {
    // At "%.0f" the exact halves show ties going to the even digit: 0.5 gives 0, while 1.5 and 2.5
    // both give 2. At "%.3f" the value -0.00001 gives -0.000, keeping its sign although no digit
    // is left.
    const double cases[] = {0.0,
                            -0.0,
                            0.5,
                            1.5,
                            2.5,
                            -0.5,
                            0.0005,
                            0.00015,
                            -0.00001,
                            1e-9,
                            -1e-9,
                            123.4565,
                            1e11,
                            -1e11,
                            1e13,
                            -1e13,
                            0.1,
                            1.0 / 3,
                            -2.0 / 3,
                            999999999999.99999,
                            std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity(),
                            std::numeric_limits<double>::quiet_NaN()};
    for (double v : cases) {
        sim::Sample s;
        s.t_s = v;
        s.pitch_deg = v;
        // The negated fields pass each value through with the other sign, so 0.0 also tests -0.0
        // in the same row.
        s.pitch_rate_dps = -v;
        s.cmd[0] = v;
        s.cmd[1] = -v;
        // Dividing by 7 and 3 gives long binary fractions, so that more than the round values of
        // the table reach the rounding.
        s.wheel_speed[0] = v / 7;
        s.wheel_speed[1] = v * 3;
        s.speed = v;
        s.distance = -v;
        s.current[0] = v;
        s.current[1] = v / 3;
        s.held = v > 0;
        // Written as the negation of the line above so that exactly one flag is set even for NaN,
        // for which every ordered comparison is false.
        s.fallen = !(v > 0);
        // Ample room: the longest field comes from -1e13 * 3 with five decimals, 21 characters,
        // and a row has thirteen fields.
        char want[1024];
        // printf is the reference, so the decimals of each column are fixed here: three for the
        // time, none for the commands, four or five for the other measurements. A change of format
        // in csv_row() needs the same change in this string.
        std::snprintf(want, sizeof want,
                      "%.3f,%.5f,%.4f,%.0f,%.0f,%.5f,%.5f,%.5f,%.5f,%.4f,%.4f,%d,%d\n", s.t_s,
                      s.pitch_deg, s.pitch_rate_dps, s.cmd[0], s.cmd[1], s.wheel_speed[0],
                      s.wheel_speed[1], s.speed, s.distance, s.current[0], s.current[1],
                      s.held ? 1 : 0, s.fallen ? 1 : 0);
        EXPECT_EQ(csv_row(s), std::string(want)) << v;
    }
}

TEST(ToolSummary, PlotColumnsKeepEveryExtremeOfALongRunInBoundedMemory) {
    const double hour = 3600;
    // The duration is given before any sample, so the columns can be laid out over the whole time
    // at once and need not grow with the run.
    PlotData d(hour);
    sim::Sample s;
    // One sample a second for an hour, with a single spike of pitch in the middle.
    for (int i = 0; i < 3600; ++i) {
        s.t_s = i;
        // The pitch alternates between -0.5 and 0.5 except for one sample of 45 at second 1800. A
        // reduction that averaged, or kept only some of the samples, would lose that spike.
        s.pitch_deg = i == 1800 ? 45 : 0.5 * ((i % 2) ? 1 : -1);
        // The commands are made from the time itself, so each column's extremes reveal which
        // samples went into it.
        s.cmd[0] = i;
        s.cmd[1] = -i;
        d.add(s);
    }
    // The count is the same constant for 3600 samples as for a short run; this is the bound on
    // memory.
    ASSERT_EQ(d.columns().size(), static_cast<size_t>(PlotData::kColumns));
    double top = 0, low = 0;
    for (const auto& c : d.columns()) {
        // A column that received no sample has no extremes to compare.
        if (!c.used) continue;
        top = std::max(top, c.hi[0]);
        low = std::min(low, c.lo[0]);
        EXPECT_LE(c.lo[1], c.hi[1]);
        EXPECT_GE(c.lo[1], c.t0 - 1e-9);  // left command: the time itself
        EXPECT_LE(c.hi[1], c.t1 + 1e-9);
        // Negation swaps the ends: if a column held left commands 10 to 13, its right commands run
        // from -13 to -10, so the right minimum is minus the left maximum.
        EXPECT_DOUBLE_EQ(c.lo[2], -c.hi[1]);  // right: its negative
    }
    // Exact comparison is right here, since 45 and 0.5 have exact binary forms and the reduction
    // only selects values.
    EXPECT_EQ(top, 45);
    EXPECT_EQ(low, -0.5);
}

// Resets a debugger (monitor reset) or the bench asked for are not the firmware's.
TEST(ToolSummary, ResetsSayWhoAskedForThem) {
    struct Row {
        // Only the total and the two outside sources are given. The firmware's share is what
        // remains: for 4 resets with 1 from the debugger and 2 from the bench it is 4 - 1 - 2 = 1.
        uint64_t resets, debugger, bench;
        const char* line;
    } rows[] = {
        {2, 0, 0, "2, each a system reset the firmware requested"},
        {1, 1, 0, "1, from the debugger (monitor reset)"},
        {3, 1, 0, "3: 2 the firmware requested, 1 from the debugger (monitor reset)"},
        {2, 0, 2, "2, from the bench"},
        {4, 1, 2,
         "4: 1 the firmware requested, 1 from the debugger (monitor reset), 2 from the bench"},
    };
    for (const auto& row : rows) {
        sim::RunResult r;
        r.resets = row.resets;
        r.debugger_resets = row.debugger;
        r.bench_resets = row.bench;
        EXPECT_NE(format_summary(r, {}).find(row.line), std::string::npos) << row.line;
    }
}

}  // namespace
}  // namespace vardo::tool

namespace vardo::tool {
namespace {

// Events close together get their labels on rows of their own; far apart, on the top row.
TEST(ToolPlot, EventLabelsThatWouldOverlapGoOnRowsOfTheirOwn) {
    const double duration = 10;
    PlotData d(duration);
    // How far "push" and its gaps reach on the time axis at this duration.
    const double push_width = duration * PlotData::kLabelCharPx / PlotData::kPlotWidthPx * 5.3;
    struct Case {
        const char* name;
        std::vector<sim::RunEvent> events;
        std::vector<std::string> y;  // each label's height, in order
    };
    using E = sim::RunEvent;
    // Rows lie 0.07 of the graph's height apart: 0.96, 0.89, 0.82. In the last case the fourth
    // event comes just over one label width after the first, so the top row is free again, even
    // though the labels on the lower rows began later.
    const Case cases[] = {
        {"a push and a fall 70 ms apart",
         {{E::Push, 5.0, ""}, {E::Fall, 5.07, ""}},
         {"graph 0.96", "graph 0.89"}},
        {"far apart",
         {{E::Release, 1.45, ""}, {E::Push, 5.0, ""}, {E::Fall, 8.0, ""}},
         {"graph 0.96", "graph 0.96", "graph 0.96"}},
        {"three close, then room again on the top row",
         {{E::Push, 5.0, ""},
          {E::Push, 5.05, ""},
          {E::Fall, 5.1, ""},
          {E::Push, 5.0 + push_width * 1.01, ""}},
         {"graph 0.96", "graph 0.89", "graph 0.82", "graph 0.96"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the script's text is produced and examined, so the test needs neither the data file
        // nor a plotting program.
        const std::string script = d.plot_script("data", "out.png", "out.png", c.events);
        std::vector<std::string> y;
        std::istringstream in(script);
        for (std::string line; std::getline(in, line);)
            if (line.rfind("set label", 0) == 0) {
                const size_t g = line.find("graph ");
                // Cuts out "graph " and the number after it: the search for the closing blank
                // starts six characters on, past the blank inside "graph ". A label without a
                // graph height would make substr throw and so fail the test.
                y.push_back(line.substr(g, line.find(' ', g + 6) - g));
            }
        EXPECT_EQ(y, c.y) << script;
        // The legend sits above the panels, off the data.
        EXPECT_NE(script.find("set key tmargin"), std::string::npos);
    }
}

}  // namespace
}  // namespace vardo::tool
