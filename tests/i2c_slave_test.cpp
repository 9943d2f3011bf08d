// The two-wire slave on its own, in front of a register file of the test's (a second device
// on the sensor's bus, driven by the firmware's bus routines), and the records of the bus
// that are kept only once a test asks for them.
#include <array>
#include <functional>
#include <vector>

#include "tests/i2c_fixture.h"

namespace vardo::test {
namespace {

// 32 registers; register 7 is a data port that does not move the pointer on.
class Regs : public sim::mpu::I2cSlave::Target {
  public:
    static constexpr uint8_t kPort = 7;
    bool busy() const override { return busy_; }
    void write(uint8_t reg, uint8_t value) override {
        writes.push_back({reg, value});
        r[reg & 31] = value;
    }
    uint8_t read(uint8_t reg) override {
        reads.push_back(reg);
        return reg == kPort ? port_next++ : r[reg & 31];
    }
    bool advances(uint8_t reg) const override { return reg != kPort; }

    bool busy_ = false;
    std::array<uint8_t, 32> r{};
    uint8_t port_next = 0xA0;
    std::vector<std::pair<uint8_t, uint8_t>> writes;
    std::vector<uint8_t> reads;
};

constexpr uint8_t kAddr = 0x50;

class SlaveTest : public BusTest {
  protected:
    Regs regs;
    sim::mpu::I2cSlave slave{board, sim::Mpu6050::kScl, sim::Mpu6050::kSda, kAddr, regs};
};

TEST_F(SlaveTest, BurstsMoveThePointerExceptAtThePort) {
    struct Case {
        const char* name;
        uint8_t reg;
        std::vector<uint8_t> bytes;
        std::vector<std::pair<uint8_t, uint8_t>> writes;  // what reached the register file
        uint8_t pointer_after;
    };
    const Case cases[] = {
        {"one byte", 3, {0x11}, {{3, 0x11}}, 4},
        {"a burst", 4, {0x21, 0x22}, {{4, 0x21}, {5, 0x22}}, 6},
        {"into the port", 6, {0x31, 0x32, 0x33}, {{6, 0x31}, {7, 0x32}, {7, 0x33}}, 7},
        {"at the top the pointer wraps", 0x7F, {0x41, 0x42}, {{0x7F, 0x41}, {0x00, 0x42}}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        regs.writes.clear();
        ASSERT_EQ(i2cWrite(kAddr, c.reg, static_cast<u8>(c.bytes.size()), c.bytes.data()), 0);
        EXPECT_EQ(regs.writes, c.writes);
        EXPECT_EQ(slave.pointer(), c.pointer_after);
    }
    // Reading: the port gives a new byte each time without the pointer moving on.
    std::array<uint8_t, 4> got{};
    regs.reads.clear();
    ASSERT_EQ(i2cRead(kAddr, 5, 4, got.data()), 0);
    EXPECT_EQ(regs.reads, (std::vector<uint8_t>{5, 6, 7, 7}));
    EXPECT_EQ(got, (std::array<uint8_t, 4>{0x22, 0x31, 0xA0, 0xA1}));
    EXPECT_EQ(slave.counts().bytes_read, 4u);
    EXPECT_EQ(mpu.counts().bytes_written, 0u) << "the sensor at 0x68 took bytes for 0x50";
}

TEST_F(SlaveTest, RefusalsReachNothingBehindTheSlave) {
    struct Case {
        const char* name;
        std::function<void()> fault;
    };
    const Case cases[] = {
        {"target busy", [&] { regs.busy_ = true; }},
        {"absent", [&] { slave.set_absent(true); }},
        {"address refused", [&] { slave.set_nack_at_byte(1); }},
        {"register byte refused", [&] { slave.set_nack_at_byte(2); }},
        {"data byte refused", [&] { slave.set_nack_at_byte(3); }},
        {"the next transaction refused", [&] { slave.nack_transaction(1); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        regs.writes.clear();
        c.fault();
        const uint8_t v = 0x5A;
        EXPECT_NE(i2cWrite(kAddr, 2, 1, &v), 0);
        EXPECT_TRUE(regs.writes.empty());
        regs.busy_ = false;
        slave.set_absent(false);
        slave.set_nack_at_byte(0);
        EXPECT_EQ(i2cWrite(kAddr, 2, 1, &v), 0) << "the fault outlived its case";
    }
}

// A chip records nothing of its own accord, and says so when asked for what it never kept.
TEST(BusRecords, AreKeptOnlyOnceAsked) {
    sim::Board b;
    sim::Mpu6050 chip{b};
    EXPECT_THROW(chip.monitor().events(), sim::SimFault);
    EXPECT_THROW(chip.reg_writes(), sim::SimFault);
    EXPECT_THROW(chip.mem_writes(), sim::SimFault);
}

TEST_F(BusTest, BusRecordsPauseAndResume) {
    // This fixture's chip records from its set-up on; a pause keeps the decoding going, so
    // that the first transfer after it starts with a start, not a repeated one.
    mpu.monitor().set_recording(false);
    uint8_t id = 0;
    ASSERT_EQ(i2cRead(0x68, 0x75, 1, &id), 0);
    EXPECT_EQ(frames(), "");
    mpu.monitor().set_recording(true);
    ASSERT_EQ(i2cRead(0x68, 0x75, 1, &id), 0);
    EXPECT_EQ(frames(), "S D0 A 75 A Sr D1 A 68 N P");

    mpu.set_logging(true);
    const uint8_t div = 4;
    ASSERT_EQ(i2cWrite(0x68, 0x19, 1, &div), 0);
    mpu.set_logging(false);
    ASSERT_EQ(i2cWrite(0x68, 0x19, 1, &div), 0);
    ASSERT_EQ(mpu.reg_writes().size(), 1u);
    EXPECT_EQ(mpu.reg_writes()[0].reg, 0x19);
}

}  // namespace
}  // namespace vardo::test
