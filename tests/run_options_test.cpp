// The run tool's command line and console view.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tools/vardo-sim/console.h"
#include "tools/vardo-sim/options.h"

namespace vardo::tool {
namespace {

// Gives one long command line that mixes "--name value" with "--name=value" and reads every result
// back from the parsed options. Repeated options add up where the scenario holds a list: two
// --push entries stay in the order given, and the faults from --sensor and --fault share one list.
TEST(RunOptions, GoodCommandLinesSetTheScenario) {
    ParseResult r = parse_options({"--duration",    "20",
                                   "--tilt=-12.5",  "--push",
                                   "3:0.7",         "--push=4.5:-0.2",
                                   "--release",     "1.5",
                                   "--battery",     "11.1",
                                   "--seed",        "42",
                                   "--param",       "resistance=4",
                                   "--csv",         "out/a.csv",
                                   "--plot",        "out/a.png",
                                   "--vcd",         "a.vcd",
                                   "--quiet",       "--sensor",
                                   "id=98",         "--fault=nack=3@2.5",
                                   "--console",     "c.bin",
                                   "--expect",      "fallen",
                                   "--expect-text", "Moto1=",
                                   "--fail-text",   "rev"});
    // An empty error string is how the parser reports success. ASSERT stops the test here, so the
    // fields of a refused command line are not examined.
    ASSERT_EQ(r.error, "");
    const Options& o = r.options;
    const sim::Scenario& sc = o.scenario;
    EXPECT_EQ(sc.duration_s, 20);
    EXPECT_EQ(sc.tilt_deg, -12.5);
    ASSERT_EQ(sc.pushes.size(), 2u);
    EXPECT_EQ(sc.pushes[0].at_s, 3.0);
    // 0.7 has no exact binary form, so this equality holds only if the parser arrives at the same
    // number the compiler makes of the literal.
    EXPECT_EQ(sc.pushes[0].impulse_ns, 0.7);
    EXPECT_EQ(sc.pushes[1].at_s, 4.5);
    EXPECT_EQ(sc.pushes[1].impulse_ns, -0.2);
    EXPECT_EQ(sc.release_s, 1.5);
    EXPECT_EQ(sc.robot.battery_v, 11.1);
    EXPECT_EQ(sc.seed, 42u);
    EXPECT_EQ(sc.robot.resistance, 4.0);
    EXPECT_EQ(o.csv, "out/a.csv");
    EXPECT_EQ(o.plot, "out/a.png");
    EXPECT_EQ(o.vcd, "a.vcd");
    EXPECT_EQ(o.console, "c.bin");
    EXPECT_TRUE(o.quiet);
    ASSERT_EQ(sc.faults.size(), 2u);
    EXPECT_EQ(sc.faults[0].fault.text(), "id=98");
    // The digits after id= are read as hexadecimal even without 0x: 98 gives 0x98, which is 152.
    // The argument of nack= below is plain decimal.
    EXPECT_EQ(sc.faults[0].fault.arg(), 0x98u);
    EXPECT_EQ(sc.faults[0].at_s, 0);
    EXPECT_EQ(sc.faults[1].fault.text(), "nack=3");
    EXPECT_EQ(sc.faults[1].fault.arg(), 3u);
    EXPECT_EQ(sc.faults[1].at_s, 2.5);
    EXPECT_EQ(o.expect_end, Options::End::Fallen);
    EXPECT_EQ(o.expect_text, std::vector<std::string>{"Moto1="});
    EXPECT_EQ(o.fail_text, std::vector<std::string>{"rev"});
    // No --vcd-timescale was given above, so this is the default step of 1000 ns, that is 1 us.
    EXPECT_EQ(o.vcd_unit_ns, 1000u);
    EXPECT_FALSE(o.pty || o.pty_wait);
    // The finer trace step; waiting for a terminal puts the console on one, in real time.
    Options fine =
        parse_options({"--vcd", "a.vcd", "--vcd-timescale", "10ns", "--pty-wait"}).options;
    EXPECT_EQ(fine.vcd_unit_ns, 10u);
    EXPECT_TRUE(fine.pty && fine.pty_wait && fine.realtime);

    // An empty command line is valid. The defaults it yields also decide some refusals in the bad
    // command lines further down, so a changed default duration can affect those rows.
    ParseResult defaults = parse_options({});
    ASSERT_EQ(defaults.error, "");
    EXPECT_EQ(defaults.options.scenario.duration_s, 10);
    EXPECT_EQ(defaults.options.scenario.tilt_deg, 5);
    // The release time is optional, so leaving it out stays distinct from asking for a release at
    // 0 s.
    EXPECT_FALSE(defaults.options.scenario.release_s.has_value());
    EXPECT_TRUE(parse_options({"--param", "list"}).options.param_list);
}

// --sensor ideal chooses the sensor; any other name stays a fault from the start.
TEST(RunOptions, SensorIdealChoosesTheSensorOtherNamesAreFaults) {
    struct Case {
        std::vector<std::string> args;
        sim::SensorKind sensor;
        size_t faults;
    };
    // The third row shows that a later sensor kind replaces an earlier one. The fourth shows that
    // a fault name leaves the chosen kind alone: the sensor stays Ideal and the fault count
    // becomes 1.
    const Case cases[] = {
        {{}, sim::SensorKind::Modelled, 0},
        {{"--sensor", "ideal"}, sim::SensorKind::Ideal, 0},
        {{"--sensor=ideal", "--sensor", "modelled"}, sim::SensorKind::Modelled, 0},
        {{"--sensor", "ideal", "--sensor", "stall"}, sim::SensorKind::Ideal, 1},
    };
    for (const Case& c : cases) {
        // The first row has no arguments, and back() on an empty vector is undefined, hence the
        // check.
        SCOPED_TRACE(c.args.empty() ? "" : c.args.back());
        ParseResult r = parse_options(c.args);
        ASSERT_EQ(r.error, "");
        EXPECT_EQ(r.options.scenario.sensor, c.sensor);
        EXPECT_EQ(r.options.scenario.faults.size(), c.faults);
    }
    EXPECT_NE(usage("vardo-sim").find("--sensor ideal"), std::string::npos);
}

TEST(RunOptions, BadCommandLinesAreRefusedWithTheReason) {
    struct Case {
        std::vector<std::string> args;
        // A fragment the error must contain, not the whole message, so the rest of the wording may
        // change freely.
        const char* says;
    };
    // Rows without --duration run against the default of 10 s. That is why --release 12 is not
    // before the end and absent@20 comes after it.
    const Case cases[] = {
        {{"--frobnicate"}, "unknown option"},
        {{"--duration"}, "needs a value"},
        {{"--duration", "ten"}, "--duration"},
        {{"--duration", "0"}, "--duration"},
        {{"--duration", "5s"}, "--duration"},
        {{"--duration", "nan"}, "--duration"},
        {{"--tilt", "85"}, "-60 to 60"},
        {{"--push", "3"}, "--push"},
        {{"--push", "x:0.5"}, "--push"},
        {{"--push", "-1:0.5"}, "--push"},
        {{"--push", "1:50"}, "-5 to 5"},
        {{"--battery", "-3"}, "0 to 25.2"},
        {{"--seed", "-1"}, "--seed"},
        {{"--seed", "1.5"}, "--seed"},
        {{"--param", "warp=9"}, "no parameter is called 'warp'"},
        {{"--param", "resistance"}, "NAME=VALUE"},
        // Every parameter refuses what no robot of this kind has, naming its range.
        {{"--param", "resistance=0"}, "resistance wants a number from 0.3 to 30 Ohm"},
        {{"--param", "resistance=-1"}, "from 0.3 to 30"},
        {{"--param", "track_width=0"}, "from 0.05 to 0.6"},
        {{"--param", "friction_smoothing=0"}, "from 0.01 to 1"},
        {{"--param", "body_mass=0"}, "from 0.1 to 10"},
        {{"--param", "gear_ratio=0"}, "from 1 to 300"},
        {{"--param", "ke=1e6"}, "ke wants"},
        {{"--param", "efficiency=2"}, "from 0.1 to 1"},
        {{"--param", "com_height=100"}, "from 0.01 to 0.5"},
        {{"--param", "counts_per_rev=1e9"}, "from 4 to 20000"},
        {{"--param", "coulomb_friction=50"}, "from 0 to 0.5"},
        {{"--param", "wheel_radius=inf"}, "wheel_radius"},
        {{"--release", "12"}, "before the end"},
        {{"--csv", ""}, "file name"},
        {{"--quiet=yes"}, "takes no value"},
        {{"--sensor", "broken"}, "unknown fault"},
        {{"--fault", "id=0x100"}, "0x00 to 0xFF"},
        {{"--fault", "id=zz"}, "hexadecimal"},
        {{"--fault", "nack=0"}, "nack="},
        {{"--fault", "absent@-1"}, "seconds >= 0"},
        {{"--fault", "absent@20"}, "after the end"},
        {{"--expect", "sideways"}, "upright or fallen"},
        {{"--expect-text", ""}, "non-empty"},
        {{"--vcd-pwm"}, "needs --vcd"},
        {{"--vcd-timescale", "10ns"}, "needs --vcd"},
        {{"--vcd", "a.vcd", "--vcd-timescale", "5ns"}, "1us, 100ns, 10ns or 1ns"},
        {{"--gdb", "3333"}, "needs --image"},
        {{"--image", "x.elf", "--gdb", "65536"}, "port 0..65535"},
        {{"--image", "x.elf", "--gdb", "-1"}, "port 0..65535"},
        {{"--image", "x.elf", "--gdb", "33a"}, "port 0..65535"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        ParseResult r = parse_options(c.args);
        // A command line accepted by mistake fails here too: its error is empty, and no non-empty
        // fragment can be found in it.
        EXPECT_NE(r.error.find(c.says), std::string::npos) << r.error;
    }
}

TEST(RunOptions, EveryParameterIsListedWithItsRangeAndTheDefaultLiesInIt) {
    const std::string table = parameter_table();
    sim::RobotParams defaults;
    for (const auto& p : sim::robot_param_table()) {
        SCOPED_TRACE(p.name);
        EXPECT_NE(table.find(p.name), std::string::npos);
        // The table holds a pointer to the member, so the same row that names a parameter also
        // reads its default. Both bounds are inclusive; a default may sit exactly on one.
        EXPECT_LE(p.min, defaults.*(p.field));
        EXPECT_GE(p.max, defaults.*(p.field));
        EXPECT_LT(p.min, p.max);
    }
    EXPECT_NE(usage("vardo-sim").find("--param list"), std::string::npos);
}

// Every fault of the table: listed in the help, taken by --fault with its argument at both
// ends of its range, refused just outside it with the range named, refused with an argument
// it does not take.
TEST(RunOptions, EveryFaultIsListedAndTakenWithinItsRangeOnly) {
    const std::string help = usage("vardo-sim");
    // Writes an argument the way its fault expects it: 152 becomes 0x98 in base 16, while 3 in
    // base 10 stays 3. The 32 bytes hold even the 20 digits of the largest 64-bit value.
    auto number = [](const sim::SensorFaultInfo& f, unsigned long n) {
        char buf[32];
        std::snprintf(buf, sizeof buf, f.base == 16 ? "0x%lX" : "%lu", n);
        return std::string(f.name) + "=" + buf;
    };
    for (const sim::SensorFaultInfo& f : sim::sensor_fault_table()) {
        SCOPED_TRACE(f.name);
        EXPECT_NE(help.find(std::string("  ") + f.name), std::string::npos);
        EXPECT_NE(help.find(f.help), std::string::npos);
        if (!f.arg) {
            ParseResult r = parse_options({"--fault", std::string(f.name) + "@1"});
            ASSERT_EQ(r.error, "");
            // Compares addresses, not contents: the parsed fault must refer to this very row of
            // the table. The loop therefore has to take f by reference, since a copy would have
            // another address.
            EXPECT_EQ(&r.options.scenario.faults.at(0).fault.info(), &f);
            // An argument on a fault that takes none makes the whole name unknown, and so does a
            // missing argument on a fault that needs one, checked at the end of the loop.
            EXPECT_NE(
                parse_options({"--fault", std::string(f.name) + "=1"}).error.find("unknown fault"),
                std::string::npos);
            continue;
        }
        for (unsigned long n : {f.min, f.max}) {
            ParseResult r = parse_options({"--fault", number(f, n)});
            ASSERT_EQ(r.error, "") << number(f, n);
            EXPECT_EQ(r.options.scenario.faults.at(0).fault.arg(), n);
        }
        const std::string wants = std::string(f.name) + "= wants " + f.wants;
        // Below a minimum of 0 there is nothing to try: 0 - 1 passed as unsigned long would wrap
        // to the largest value and test the upper end instead.
        if (f.min > 0) {
            EXPECT_NE(parse_options({"--fault", number(f, f.min - 1)}).error.find(wants),
                      std::string::npos);
        }
        EXPECT_NE(parse_options({"--fault", number(f, f.max + 1)}).error.find(wants),
                  std::string::npos);
        EXPECT_NE(parse_options({"--fault", f.name}).error.find("unknown fault"),
                  std::string::npos);
    }
}

TEST(RunOptions, ConsoleStampsEachLineDecodesTheClosingTextAndEscapesTheRest) {
    ConsolePrinter p(nullptr, true);
    // Sends a whole string with one time stamp, byte by byte. The cast keeps bytes such as 0xFF at
    // 0 to 255 where char is signed.
    auto send = [&p](sim::Ticks at, const std::string& bytes) {
        for (char c : bytes) p.put(at, static_cast<uint8_t>(c));
    };
    send(sim::ms(1), "mpu_set_sensor complete ......\r\n");
    // These six bytes come out as nine bytes of UTF-8, and the text that follows must start on a
    // new stamped line although no line end was sent.
    send(sim::ms(27), "\xB3\xF6\xC0\xB4\xC1\xCB");  // no line end
    send(sim::ms(1027), "Encoder_Left=4\nEncoder_Right=-3\n\n\n");
    // Here 0xB3, the first byte of the closing text, is followed by something else, so it must
    // appear as an escape like the other unprintable bytes, while x stays as it is.
    send(sim::ms(1030), "\x01\xB3x\xFF");
    // The last bytes have no line end, so the printer is flushed before its text is compared.
    p.flush();
    EXPECT_EQ(p.text(),
              "[  0.001 s] mpu_set_sensor complete ......\n"
              "[  0.027 s] \xE5\x87\xBA\xE6\x9D\xA5\xE4\xBA\x86\n"
              "[  1.027 s] Encoder_Left=4\n"
              "[  1.027 s] Encoder_Right=-3\n\n\n"
              "[  1.030 s] \\x01\\xB3x\\xFF");
}

TEST(RunOptions, ALineThatKeepsComingBackIsCountedAfterTwice) {
    ConsolePrinter p(nullptr, true);
    const std::string first = "mpu_set_sensor complete ......\r\n";
    // The five copies arrive at 10, 18, 26, 34 and 42 ms. The first two are printed and the other
    // three only counted, which gives "3 more times" and a last time of 0.042 s.
    for (int i = 0; i < 5; ++i)
        for (char c : first) p.put(sim::ms(10 + 8 * i), static_cast<uint8_t>(c));
    // The beginning of the same line, never finished: it must not count as a fourth repeat, but
    // close the count and appear with its own stamp.
    for (char c : std::string("mpu_set")) p.put(sim::ms(60), static_cast<uint8_t>(c));
    p.flush();
    EXPECT_EQ(p.text(),
              "[  0.010 s] mpu_set_sensor complete ......\n"
              "[  0.018 s] mpu_set_sensor complete ......\n"
              "            ... the same line 3 more times, the last at 0.042 s\n"
              "[  0.060 s] mpu_set");
}

}  // namespace
}  // namespace vardo::tool
