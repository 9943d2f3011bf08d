// Pin traces as VCD files, read back by an independent decoder.
#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sim/trace/vcd.h"
#include "tests/i2c_fixture.h"
#include "tests/command.h"

namespace vardo::test {
namespace {

// Puts the file in the build folder. The names are fixed, so each test uses one of its own and a
// later run overwrites it.
std::string temp_path(const char* name) {
    return std::string(VARDO_BINARY_DIR) + "/" + name;
}

// Returns only what the command printed and drops its exit status; a program that is not found
// shows up as empty output.
std::string run(const std::string& cmd) {
    return run_command(cmd).out;
}

// The monitor's events written as sigrok's I2C decoder annotates them.
std::string as_sigrok(const std::vector<sim::I2cEvent>& events) {
    std::string s;
    // Set by a start or repeated start and cleared by the byte that follows, because on I2C only
    // that first byte is the address; the bytes after it are data.
    bool address_next = false;
    // Outlives the address byte: data bytes do not carry a direction themselves and take it from
    // the last address.
    bool reading = false;
    char buf[64];
    for (const auto& e : events) {
        switch (e.kind) {
            case sim::I2cEvent::Start:
                s += "Start\n";
                address_next = true;
                break;
            case sim::I2cEvent::RepeatedStart:
                s += "Start repeat\n";
                address_next = true;
                break;
            case sim::I2cEvent::Stop:
                s += "Stop\n";
                break;
            case sim::I2cEvent::Byte:
                if (address_next) {
                    // The lowest bit of the address byte is the direction and the upper seven are
                    // the address: 0xD0 becomes "Address write: 68", 0xD1 "Address read: 68".
                    reading = e.value & 1;
                    std::snprintf(buf, sizeof buf, "Address %s: %02X\n", reading ? "read" : "write",
                                  e.value >> 1);
                    address_next = false;
                } else {
                    std::snprintf(buf, sizeof buf, "Data %s: %02X\n", reading ? "read" : "write",
                                  e.value);
                }
                s += buf;
                // The acknowledge bit follows each byte, address or data, so the line is added for
                // both.
                s += e.acked ? "ACK\n" : "NACK\n";
                break;
        }
    }
    return s;
}

// Compares two independent readings of the same pins: the simulated bus monitor's events, and
// sigrok's decoding of the recorded file. The test is skipped where sigrok-cli is absent.
TEST_F(BusTest, RecordedTraceDecodesAsTheMonitorSawIt) {
    if (run("command -v sigrok-cli").empty()) GTEST_SKIP() << "sigrok-cli is not installed";
    const std::string path = temp_path("trace_vcd_test_bus.vcd");
    {
        // Lives in a block of its own so that the trace is destroyed, and its file complete,
        // before the decoder opens it.
        sim::VcdTrace trace(board, path);
        trace.add(sim::Mpu6050::kScl, "SCL");
        trace.add(sim::Mpu6050::kSda, "SDA");
        trace.start();
        // Drops what the monitor saw before recording began; otherwise its list would hold
        // transfers that the file lacks.
        mpu.monitor().clear();
        std::array<uint8_t, 3> buf{};
        // The three transfers together bring in both directions, repeated starts, and reads of one
        // and of several bytes.
        ASSERT_EQ(i2cRead(0x68, 0x75, 1, buf.data()), 0);
        const uint8_t data[2] = {0x5A, 0xC3};
        ASSERT_EQ(i2cWrite(0x68, 0x19, 2, data), 0);
        ASSERT_EQ(i2cRead(0x68, 0x19, 3, buf.data()), 0);
        board.consume(sim::us(5));
    }
    // Without any events both texts could be empty, and the comparison would pass without having
    // tested anything.
    ASSERT_FALSE(mpu.monitor().events().empty());
    // The channel names must be those given to add(). Error output is merged in, so that a
    // complaint from the decoder appears in the failed comparison.
    std::string decoded = run("sigrok-cli -I vcd -i " + path +
                              " -P i2c:scl=SCL:sda=SDA -A i2c=start:repeat-start:stop:ack:nack:"
                              "address-read:address-write:data-read:data-write 2>&1");
    // "i2c-1: Address write: 68" -> "Address write: 68"
    std::string got;
    std::istringstream in(decoded);
    for (std::string line; std::getline(in, line);) {
        auto colon = line.find(": ");
        line = colon == std::string::npos ? line : line.substr(colon + 2);
        if (line == "Write" || line == "Read") continue;  // the R/W bit's own annotation
        got += line + "\n";
    }
    EXPECT_EQ(got, as_sigrok(mpu.monitor().events()));
}

// File times are the board's ticks (1/72 us) in the chosen unit, rounded to nearest.
TEST_F(BusTest, TraceTimesRoundToTheFileUnit) {
    struct Case {
        unsigned unit_ns;
        sim::Ticks after;
        std::string stamp;
    };
    // A tick is 1000/72 = 13.9 ns, so one tick at 1 ns units gives 14. At 1000 ns units 35 ticks
    // are 0.486 of a unit and would round to 0, but the stamp is still 1, which keeps the change
    // apart from the initial values.
    const Case cases[] = {
        {1, 1, "#14"},  // 13.9 ns
        {1, 72, "#1000"},
        {1000, 35, "#1"},  // 0.49 us: a later moment never shares the start's stamp
        {1000, 36, "#1"},  // 0.5 us
        {1000, sim::us(3), "#3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stamp);
        const std::string path = temp_path("trace_vcd_test_round.vcd");
        const sim::PinId pin{sim::PB, 12};
        // The level is set before the trace starts, so it belongs to the initial values and the
        // later change to high is the only one in the file.
        board.pins().drive(pin, sim::Source::World, sim::Strength::Forced, false);
        {
            sim::VcdTrace trace(board, path, c.unit_ns);
            trace.add(pin, "AIN2");
            trace.start();
            board.consume(c.after);
            board.pins().drive(pin, sim::Source::World, sim::Strength::Forced, true);
        }
        std::ifstream f(path);
        std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        EXPECT_NE(text.find("$timescale " + std::to_string(c.unit_ns) + " ns $end"),
                  std::string::npos);
        // After the initial values: the change under its time stamp, and nothing else.
        const std::string initial = "$dumpvars\n0!\n$end\n";
        ASSERT_NE(text.find(initial), std::string::npos) << text;
        std::string tail = text.substr(text.find(initial) + initial.size());
        // Compares all of the rest of the file, so an extra stamp or a repeated value fails as
        // well.
        EXPECT_EQ(tail, (c.stamp.empty() ? "" : c.stamp + "\n") + "1!\n");
        // The fixture's board serves every case in the loop; the forced level must not stay on the
        // pin after its case.
        board.pins().release(pin, sim::Source::World);
    }
}

// Long traces: stamps on both sides of every place where a digit carries or the number of
// digits grows, each exactly the microsecond of its change.
TEST_F(BusTest, StampsKeepEveryDigitAcrossCarries) {
    // Must ascend, since the board's time only moves forward. The pairs 9 and 10 or 99999 and
    // 100000 add a digit; 19999 and 20000 carry through four digits without adding one.
    const uint64_t stamps[] = {9,      10,     99,     9999,    10000,   10001,   10099,
                               10100,  19999,  20000,  99990,   99999,   100000,  100001,
                               109999, 110000, 999999, 1000000, 1234567, 1234568, 12345678};
    const std::string path = temp_path("trace_vcd_test_digits.vcd");
    const sim::PinId pin{sim::PB, 12};
    board.pins().drive(pin, sim::Source::World, sim::Strength::Forced, false);
    std::string expected;
    {
        sim::VcdTrace trace(board, path);  // 1 us units
        trace.add(pin, "AIN2");
        trace.start();
        const sim::Ticks t0 = board.now();
        bool level = false;
        for (uint64_t stamp : stamps) {
            // Waits until an absolute time counted from the start rather than for a step from the
            // last change, so time that passes elsewhere in the loop cannot add up and shift later
            // stamps.
            board.consume(t0 + sim::us(stamp) - board.now());
            // The level flips at each stamp, because a pin driven to the level it already has
            // would give no change to record.
            level = !level;
            board.pins().drive(pin, sim::Source::World, sim::Strength::Forced, level);
            expected += "#" + std::to_string(stamp) + "\n" + (level ? "1" : "0") + "!\n";
        }
    }
    std::ifstream f(path);
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const std::string initial = "$dumpvars\n0!\n$end\n";
    ASSERT_NE(text.find(initial), std::string::npos) << text;
    EXPECT_EQ(text.substr(text.find(initial) + initial.size()), expected);
    board.pins().release(pin, sim::Source::World);
}

// The file's unit is coarser than a tick, so several changes can round to one stamp. Here changes
// at different ticks must still be told apart, while changes at the same tick share a stamp.
TEST_F(BusTest, ChangesInsideOneFileUnitKeepTheirOrderUnderStampsOfTheirOwn) {
    const std::string path = temp_path("trace_vcd_test_order.vcd");
    const sim::PinId a{sim::PB, 12}, b{sim::PB, 13};
    board.pins().drive(a, sim::Source::World, sim::Strength::Forced, false);
    board.pins().drive(b, sim::Source::World, sim::Strength::Forced, false);
    {
        sim::VcdTrace trace(board, path);  // 1 us units
        trace.add(a, "A");
        // Identifiers follow the order of the add() calls: "!" for the first pin and a double
        // quote for the second.
        trace.add(b, "B");
        trace.start();
        board.consume(sim::us(5));
        board.pins().drive(a, sim::Source::World, sim::Strength::Forced, true);
        board.consume(4);  // 56 ns later: the same microsecond
        board.pins().drive(b, sim::Source::World, sim::Strength::Forced, true);
        board.pins().drive(a, sim::Source::World, sim::Strength::Forced, false);  // same tick
        board.consume(sim::us(10));
        board.pins().drive(b, sim::Source::World, sim::Strength::Forced, false);
    }
    std::ifstream f(path);
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const std::string initial = "$dumpvars\n0!\n0\"\n$end\n";
    ASSERT_NE(text.find(initial), std::string::npos) << text;
    // A rises at 5 us. Four ticks later is 5.056 us, which also rounds to 5 but is moved on to #6;
    // B's rise and A's fall share that tick and keep the order in which they were driven. The last
    // change, at 15.056 us, is back on its rounded stamp, so the shift does not carry over.
    EXPECT_EQ(text.substr(text.find(initial) + initial.size()), "#5\n1!\n#6\n1\"\n0!\n#15\n0\"\n");
    board.pins().release(a, sim::Source::World);
    board.pins().release(b, sim::Source::World);
}

}  // namespace
}  // namespace vardo::test
