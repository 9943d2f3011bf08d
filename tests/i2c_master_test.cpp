// The bit-banged bus primitives and the register transfers, seen from the pins.
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "tests/i2c_fixture.h"

namespace vardo::test {
namespace {

using sim::Source;
using sim::Strength;
using sim::us;

TEST_F(BusTest, SendByteSetsEachBitBeforeItsRisingEdgeMsbFirst) {
    ASSERT_EQ(IIC_Start(), 1);
    ClockSampler clk(board);
    IIC_Send_Byte(0xA5);
    EXPECT_EQ(clk.bits(), (std::vector<int>{1, 0, 1, 0, 0, 1, 0, 1}));
    EXPECT_FALSE(scl());
    EXPECT_TRUE(sda());  // the last bit stays on the line
    EXPECT_TRUE(sda_is_output());
}

// A stop ends with both lines high for its closing wait, so the bus-free time before the
// next start does not depend on what the caller does next.
TEST_F(BusTest, StopLeavesTheBusIdleForItsClosingWait) {
    ASSERT_EQ(IIC_Start(), 1);
    auto sda_rose = std::make_shared<sim::Ticks>(0);
    sim::Board& b = board;
    b.pins().listen(sim::Mpu6050::kSda, [sda_rose, &b](sim::PinId, bool level) {
        if (level) *sda_rose = b.now();
    });
    IIC_Stop();
    EXPECT_TRUE(scl());
    EXPECT_TRUE(sda());
    ASSERT_GT(*sda_rose, 0u);
    EXPECT_GE(board.now() - *sda_rose, us(1));
}

// A device that pulls SDA low some time after SCL rises for the acknowledge clock.
struct LateAck {
    const char* name;
    bool acks;
    sim::Ticks after;  // from SCL's rise
    int result;
};

TEST_F(BusTest, WaitAckSamplesFiftyOneTimesThenSendsStop) {
    mpu.set_absent(true);
    const LateAck cases[] = {
        {"at once", true, 0, 1},
        {"just before the 51st sample can come", true, us(50), 1},
        {"never", false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(IIC_Start(), 1);
        IIC_Send_Byte(0xD0);
        ClockSampler clk(board);
        if (c.acks) {
            auto rise = std::make_shared<bool>(false);
            board.pins().listen(sim::Mpu6050::kScl, [this, c, rise](sim::PinId, bool level) {
                if (!level || *rise) return;
                *rise = true;
                board.events().schedule(
                    board.now() + c.after,
                    [this] {
                        board.pins().drive(sim::Mpu6050::kSda, Source::World, Strength::Device,
                                           false);
                    },
                    sim::Owner::World);
            });
        }
        mpu.monitor().clear();
        EXPECT_EQ(IIC_Wait_Ack(), c.result);
        board.pins().release(sim::Mpu6050::kSda, Source::World);
        if (c.result == 1) {
            EXPECT_FALSE(scl());
            EXPECT_FALSE(sda_is_output());
            EXPECT_TRUE(sda_latch()) << "pull-up selected";
        } else {
            // SCL held high through 51 samples 1 us apart, then the stop's low clock.
            ASSERT_GE(clk.rises().size(), 1u);
            ASSERT_GE(clk.falls().size(), 1u);
            sim::Ticks high = clk.falls()[0] - clk.rises()[0];
            EXPECT_GE(high, us(51));
            // Each sample costs its 1 us wait plus the busy-wait's own set-up (~1.3 us more
            // on this board); a loop running past 51 samples would take well over 150 us.
            EXPECT_LT(high, us(153)) << "samples far beyond the bound";
            EXPECT_EQ(frames(), "D0 N P");
            EXPECT_TRUE(scl());
            EXPECT_TRUE(sda());
            EXPECT_TRUE(sda_is_output());
        }
        IIC_Stop();
    }
}

TEST_F(BusTest, StartRefusesABusItCannotDrive) {
    struct Case {
        const char* name;
        bool held_level;
        bool scl_after;
        size_t scl_edges;
    };
    // The line held by force makes conditions no master made: no bus timing to check.
    mpu.timing().set_enabled(false);
    // From idle (both lines high) and from SCL low (the state after a byte).
    for (bool from_idle : {true, false}) {
        const Case cases[] = {
            {"SDA held low: SCL is not touched", false, from_idle, 0},
            {"SDA held high: SCL left high", true, true, from_idle ? 0u : 1u},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (from_idle ? ", from idle" : ", SCL low"));
            IIC_Stop();
            if (!from_idle) IIC_SCL = 0;
            board.pins().drive(sim::Mpu6050::kSda, Source::Fault, Strength::Forced, c.held_level);
            mpu.monitor().clear();
            ClockSampler clk(board);
            EXPECT_EQ(IIC_Start(), 0);
            EXPECT_EQ(clk.edges(), c.scl_edges);
            EXPECT_EQ(scl(), c.scl_after);
            EXPECT_EQ(frames(), "");
            board.pins().release(sim::Mpu6050::kSda, Source::Fault);
        }
    }
}

TEST_F(BusTest, AnswerBitIsOnSdaDuringTheNinthClock) {
    // ack 1 answers with SDA low, 0 with SDA high; the byte itself comes from the device.
    for (int ack : {1, 0}) {
        SCOPED_TRACE(ack);
        for (uint8_t r = 0; r < 4; ++r) mpu.regs().set(r, 0x3C);
        ASSERT_EQ(i2cWrite(0x68, 0x00, 0, nullptr), 0);  // pointer to 0
        ASSERT_EQ(IIC_Start(), 1);
        IIC_Send_Byte(0xD1);
        ASSERT_EQ(IIC_Wait_Ack(), 1);
        ClockSampler clk(board);
        EXPECT_EQ(IIC_Read_Byte(static_cast<unsigned char>(ack)), 0x3C);
        ASSERT_EQ(clk.bits().size(), 9u);
        EXPECT_EQ(clk.bits()[8], ack ? 0 : 1);
        EXPECT_FALSE(scl());
        EXPECT_TRUE(sda_is_output());
        EXPECT_EQ(sda(), ack == 0);
        IIC_Stop();
    }
}

// Reading after IIC_Wait_Ack samples with the pull-up selected, after IIC_Ack with the
// pull-down: without the board's resistors a released line then reads 0.
TEST_F(BusTest, PullSelectedByTheLatchDecidesReleasedBits) {
    struct Case {
        bool board_pullups;
        std::array<uint8_t, 3> expect;
    };
    const Case cases[] = {
        {true, {0xFF, 0xFF, 0xFF}},
        {false, {0xFF, 0x00, 0x00}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.board_pullups);
        mpu.set_board_pullups(c.board_pullups);
        for (uint8_t r = 0x00; r < 0x03; ++r) mpu.regs().set(r, 0xFF);
        std::array<uint8_t, 3> buf{};
        EXPECT_EQ(i2cRead(0x68, 0x00, 3, buf.data()), 0);
        EXPECT_EQ(buf, c.expect);
    }
}

struct Framing {
    const char* name;
    bool read;
    uint8_t addr, reg;
    std::vector<uint8_t> data;  // written, or for reads: the register contents
    std::string frames;
};

TEST_F(BusTest, TransfersFrameTheBus) {
    const Framing cases[] = {
        {"read one byte", true, 0x68, 0x75, {0x68}, "S D0 A 75 A Sr D1 A 68 N P"},
        {"read three", true, 0x68, 0x19, {1, 2, 3}, "S D0 A 19 A Sr D1 A 01 A 02 A 03 N P"},
        {"read none", true, 0x68, 0x19, {}, "S D0 A 19 A Sr D1 A P"},
        {"write two", false, 0x68, 0x19, {0x11, 0x22}, "S D0 A 19 A 11 A 22 A P"},
        {"write none", false, 0x68, 0x19, {}, "S D0 A 19 A P"},
        {"bit 7 of the address is dropped", false, 0xE8, 0x19, {0x44}, "S D0 A 19 A 44 A P"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mpu.monitor().clear();
        std::vector<uint8_t> buf(c.data.size(), 0xEE);
        if (c.read) {
            for (size_t i = 0; i < c.data.size(); ++i)
                if (c.reg + i != 0x75) mpu.regs().set(static_cast<uint8_t>(c.reg + i), c.data[i]);
            EXPECT_EQ(i2cRead(c.addr, c.reg, static_cast<u8>(buf.size()), buf.data()), 0);
            EXPECT_EQ(buf, c.data);
        } else {
            EXPECT_EQ(i2cWrite(c.addr, c.reg, static_cast<u8>(c.data.size()), c.data.data()), 0);
            for (size_t i = 0; i < c.data.size(); ++i)
                EXPECT_EQ(mpu.regs().get(static_cast<uint8_t>(c.reg + i)), c.data[i]);
        }
        EXPECT_EQ(frames(), c.frames);
        EXPECT_TRUE(scl());
        EXPECT_TRUE(sda());
    }
}

// The eight-bit family frames the same way, but takes the 8-bit address and never checks.
TEST_F(BusTest, EightBitFamilyFramesAndFixedResults) {
    mpu.regs().set(0x19, 0x5A);
    mpu.regs().set(0x1A, 0x6B);
    EXPECT_EQ(I2C_ReadOneByte(0xD0, 0x75), 0x68);
    uint8_t two[2] = {};
    EXPECT_EQ(IICreadBytes(0xD0, 0x19, 2, two), 2);
    EXPECT_EQ(two[0], 0x5A);
    EXPECT_EQ(two[1], 0x6B);
    uint8_t w[2] = {0x01, 0x02};
    EXPECT_EQ(IICwriteBytes(0xD0, 0x1B, 2, w), 1);
    EXPECT_EQ(frames(),
              "S D0 A 75 A Sr D1 A 68 N P "
              "S D0 A 19 A Sr D1 A 5A A 6B N P "
              "S D0 A 1B A 01 A 02 A P");

    // An absent device changes nothing in the results; the reads see the pulled-up line.
    mpu.set_absent(true);
    mpu.monitor().clear();
    EXPECT_EQ(I2C_ReadOneByte(0xD0, 0x75), 0xFF);
    uint8_t b = 0;
    EXPECT_EQ(IICreadByte(0xD0, 0x75, &b), 1);
    EXPECT_EQ(b, 0xFF);
    EXPECT_EQ(IICwriteByte(0xD0, 0x19, 0x00), 1);
    EXPECT_EQ(IICwriteBits(0xD0, 0x19, 2, 3, 2), 1);
    EXPECT_EQ(IICwriteBit(0xD0, 0x19, 0, 1), 1);
    uint8_t four[4] = {};
    EXPECT_EQ(IICreadBytes(0xD0, 0x19, 4, four), 4) << "the count, whatever happened";
    EXPECT_EQ(mpu.regs().get(0x19), 0x5A);
}

TEST_F(BusTest, BitFieldWritesKeepTheOtherBits) {
    struct Case {
        const char* name;
        uint8_t reg, before;
        bool field;  // IICwriteBits, else IICwriteBit
        uint8_t start, length, data;
        uint8_t after;
    };
    const Case cases[] = {
        {"clock source into 0x40", 0x6B, 0x40, true, 2, 3, 2, 0x42},
        {"clock source over 0x47", 0x6B, 0x47, true, 2, 3, 2, 0x42},
        {"full scale 3", 0x1B, 0x00, true, 4, 2, 3, 0x18},
        {"full scale 7 keeps the low two bits", 0x1B, 0x00, true, 4, 2, 7, 0x18},
        {"field inside ones", 0x1B, 0xFF, true, 4, 2, 0, 0xE7},
        {"whole byte", 0x19, 0x12, true, 7, 8, 0xAB, 0xAB},
        {"clear sleep", 0x6B, 0x40, false, 6, 0, 0, 0x00},
        {"set with any nonzero", 0x6B, 0x40, false, 6, 0, 5, 0x40},
        {"set bit 0", 0x19, 0x80, false, 0, 0, 1, 0x81},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mpu.regs().set(c.reg, c.before);
        mpu.monitor().clear();
        if (c.field) {
            EXPECT_EQ(IICwriteBits(0xD0, c.reg, c.start, c.length, c.data), 1);
        } else {
            EXPECT_EQ(IICwriteBit(0xD0, c.reg, c.start, c.data), 1);
        }
        EXPECT_EQ(mpu.regs().get(c.reg), c.after);
        // A read transaction, its stop, then a separate write transaction.
        char want[128];
        std::snprintf(want, sizeof want, "S D0 A %02X A Sr D1 A %02X N P S D0 A %02X A %02X A P",
                      c.reg, c.before, c.reg, c.after);
        EXPECT_EQ(frames(), want);
    }
}

// Every acknowledge the device owes is checked. The bus sees what it always did: after a
// refusal the transfer runs on to the same end, only the result and the buffer differ.
struct Refusal {
    const char* name;
    bool read;
    int refused_byte;  // counted from the address byte, 0 = none
    uint8_t len;
    std::string frames;
    int result;
};

TEST_F(BusTest, RefusedBytesFailTheTransfer) {
    const Refusal cases[] = {
        {"write accepted", false, 0, 3, "S D0 A 19 A 01 A 02 A 03 A P", 0},
        {"write: address", false, 1, 3, "S D0 N P P", 1},
        // The register's refusal stops the bus; the first data byte then goes out on the
        // idle bus, meets no acknowledge, and ends the transfer.
        {"write: register", false, 2, 3, "S D0 A 19 N P 01 N P P", 1},
        {"write: register, no data", false, 2, 0, "S D0 A 19 N P P", 1},
        {"write: third data byte", false, 5, 4, "S D0 A 19 A 01 A 02 A 03 N P P", 1},
        {"read accepted", true, 0, 2, "S D0 A 19 A Sr D1 A 01 A 02 N P", 0},
        {"read: address", true, 1, 2, "S D0 N P P", 1},
        // The repeated start is a fresh start then; the device answers from its pointer.
        {"read: register", true, 2, 2, "S D0 A 19 N P S D1 A C0 A C1 N P", 1},
        {"read: read address", true, 3, 2, "S D0 A 19 A Sr D1 N P FF A FF N P", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (uint8_t r = 0x19; r < 0x1D; ++r) mpu.regs().set(r, static_cast<uint8_t>(r - 0x18));
        mpu.regs().set(0x00, 0xC0);
        mpu.regs().set(0x01, 0xC1);
        ASSERT_EQ(i2cWrite(0x68, 0x00, 0, nullptr), 0);  // pointer to 0
        mpu.set_nack_at_byte(c.refused_byte);
        mpu.monitor().clear();
        if (c.read) {
            std::vector<uint8_t> buf(c.len, 0xEE);
            EXPECT_EQ(i2cRead(0x68, 0x19, c.len, buf.data()), c.result);
            if (c.result == 0) {
                EXPECT_EQ(buf, (std::vector<uint8_t>{1, 2}));
            } else {
                EXPECT_EQ(buf, std::vector<uint8_t>(c.len, 0xEE)) << "nothing stored";
            }
        } else {
            const uint8_t data[4] = {0x01, 0x02, 0x03, 0x04};
            EXPECT_EQ(i2cWrite(0x68, 0x19, c.len, data), c.result);
        }
        EXPECT_EQ(frames(), c.frames);
        EXPECT_TRUE(scl());
        EXPECT_TRUE(sda());
        mpu.set_nack_at_byte(0);
    }
}

TEST_F(BusTest, RefusedWriteStoresOnlyTheAcceptedBytes) {
    mpu.set_nack_at_byte(5);  // the third data byte
    const uint8_t data[4] = {0xA1, 0xA2, 0xA3, 0xA4};
    EXPECT_EQ(i2cWrite(0x68, 0x19, 4, data), 1);
    EXPECT_EQ(mpu.regs().get(0x19), 0xA1);
    EXPECT_EQ(mpu.regs().get(0x1A), 0xA2);
    EXPECT_EQ(mpu.regs().get(0x1B), 0x00);
    EXPECT_EQ(mpu.regs().get(0x1C), 0x00);
}

TEST_F(BusTest, AbsentOrStuckDeviceFailsBeforeAnyRegisterByte) {
    struct Case {
        const char* name;
        bool absent, stuck;
        std::string frames;
    };
    const Case cases[] = {
        {"absent", true, false, "S D0 N P P"},
        {"SDA held low", false, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mpu.set_absent(c.absent);
        mpu.set_sda_stuck_low(c.stuck);
        for (bool read : {false, true}) {
            mpu.monitor().clear();
            uint8_t buf[2] = {0xEE, 0xEE};
            EXPECT_EQ(read ? i2cRead(0x68, 0x75, 2, buf) : i2cWrite(0x68, 0x19, 2, buf), 1);
            EXPECT_EQ(buf[0], 0xEE);
            EXPECT_EQ(frames(), c.frames);
        }
        mpu.set_absent(false);
        mpu.set_sda_stuck_low(false);
    }
}

// A start that cannot be made in the middle of a read (SDA stuck low after the register
// byte) would otherwise read the stuck line as an acknowledged address and zero data.
TEST_F(BusTest, FailedRepeatedStartFailsTheRead) {
    mpu.regs().set(0x19, 0x77);
    // Stick SDA low once the register byte's acknowledge clock has ended.
    auto scl_falls = std::make_shared<int>(0);
    board.pins().listen(sim::Mpu6050::kScl, [this, scl_falls](sim::PinId, bool level) {
        if (!level && ++*scl_falls == 19) mpu.set_sda_stuck_low(true);
    });
    uint8_t buf[1] = {0xEE};
    EXPECT_EQ(i2cRead(0x68, 0x19, 1, buf), 1);
    EXPECT_EQ(buf[0], 0xEE);
    mpu.set_sda_stuck_low(false);
}

}  // namespace
}  // namespace vardo::test
