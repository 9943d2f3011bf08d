// The run tool's command line and console view.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/vardo-sim/console.h"
#include "tools/vardo-sim/options.h"

namespace vardo::tool {
namespace {

TEST(RunOptions, GoodCommandLinesSetTheScenario) {
    ParseResult r = parse_options(
        {"--duration", "20",           "--tilt=-12.5", "--push",    "3:0.7",   "--push=4.5:-0.2",
         "--release",  "1.5",          "--battery",    "11.1",      "--seed",  "42",
         "--param",    "resistance=4", "--csv",        "out/a.csv", "--plot",  "out/a.png",
         "--vcd",      "a.vcd",        "--quiet",      "--sensor",  "id=0x98", "--sensor=nack=3"});
    ASSERT_EQ(r.error, "");
    const Options& o = r.options;
    const sim::Scenario& sc = o.scenario;
    EXPECT_EQ(sc.duration_s, 20);
    EXPECT_EQ(sc.tilt_deg, -12.5);
    ASSERT_EQ(sc.pushes.size(), 2u);
    EXPECT_EQ(sc.pushes[0].at_s, 3.0);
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
    EXPECT_TRUE(o.quiet);
    ASSERT_EQ(sc.faults.size(), 2u);
    EXPECT_EQ(sc.faults[0].name, "id=0x98");
    EXPECT_EQ(sc.faults[1].name, "nack=3");

    ParseResult defaults = parse_options({});
    ASSERT_EQ(defaults.error, "");
    EXPECT_EQ(defaults.options.scenario.duration_s, 10);
    EXPECT_EQ(defaults.options.scenario.tilt_deg, 5);
    EXPECT_FALSE(defaults.options.scenario.release_s.has_value());
}

TEST(RunOptions, BadCommandLinesAreRefusedWithTheReason) {
    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
    const Case cases[] = {
        {{"--frobnicate"}, "unknown option"},
        {{"--duration"}, "needs a value"},
        {{"--duration", "ten"}, "--duration"},
        {{"--duration", "0"}, "--duration"},
        {{"--duration", "5s"}, "--duration"},
        {{"--duration", "nan"}, "--duration"},
        {{"--tilt", "85"}, "--tilt"},
        {{"--push", "3"}, "--push"},
        {{"--push", "x:0.5"}, "--push"},
        {{"--push", "-1:0.5"}, "--push"},
        {{"--battery", "-3"}, "--battery"},
        {{"--seed", "-1"}, "--seed"},
        {{"--seed", "1.5"}, "--seed"},
        {{"--param", "warp=9"}, "NAME=VALUE"},
        {{"--param", "resistance"}, "NAME=VALUE"},
        {{"--param", "resistance=-1"}, "resistance"},
        {{"--release", "12"}, "before the end"},
        {{"--plot", "a.png"}, "needs --csv"},
        {{"--csv", ""}, "file name"},
        {{"--quiet=yes"}, "takes no value"},
        {{"--sensor", "broken"}, "--sensor"},
        {{"--sensor", "id=0x100"}, "--sensor"},
        {{"--sensor", "nack=0"}, "--sensor"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        ParseResult r = parse_options(c.args);
        EXPECT_NE(r.error.find(c.says), std::string::npos) << r.error;
    }
}

TEST(RunOptions, ConsoleStampsEachLineAndEscapesWhatIsNotText) {
    ConsolePrinter p(nullptr);
    auto send = [&p](sim::Ticks at, const std::string& bytes) {
        for (char c : bytes) p.put(at, static_cast<uint8_t>(c));
    };
    send(sim::ms(1), "mpu_set_sensor complete ......\r\n");
    send(sim::ms(27), "\xB3\xF6\xC0\xB4\xC1\xCB");  // no line end
    send(sim::ms(1027), "Encoder_Left=4\nEncoder_Right=-3\n\n\n");
    EXPECT_EQ(p.text(),
              "[  0.001 s] mpu_set_sensor complete ......\n"
              "[  0.027 s] \\xB3\\xF6\\xC0\\xB4\\xC1\\xCB\n"
              "[  1.027 s] Encoder_Left=4\n"
              "[  1.027 s] Encoder_Right=-3\n\n\n");
}

}  // namespace
}  // namespace vardo::tool
