// The DMP driver's image load, orientation, biases and output rate, as the sensor's memory
// takes them over the bus.
#include <cstdint>
#include <string>
#include <vector>

#include "tests/fw_dmp_fixture.h"

namespace vardo::test {
namespace {

using DmpSetupTest = DmpTest;

// The image goes in as 191 chunks of 16 bytes and one of 6, each read back, then the program
// start 0x0400; the memory then holds every fact the driver and the sensor's processor rely
// on. A second load is refused without a transfer.
TEST_F(DmpSetupTest, ImageLoadsWithItsKeysAtTheirPowerOnForm) {
    ASSERT_EQ(dmp_load_motion_driver_firmware(), 0);

    std::vector<Xfer> x = xfers();
    int chunks = 0;
    for (size_t i = 0; i + 1 < x.size(); ++i) {
        if (x[i].dir != 'W' || x[i].reg != 0x6D || x[i + 1].reg != 0x6F) continue;
        const uint16_t addr = static_cast<uint16_t>(x[i].data[0] << 8 | x[i].data[1]);
        if (x[i + 1].dir == 'W') {
            EXPECT_EQ(addr, 16 * chunks) << "chunk " << chunks;
            EXPECT_EQ(x[i + 1].data.size(), chunks < 191 ? 16u : 6u) << "chunk " << chunks;
            ++chunks;
        }
    }
    EXPECT_EQ(chunks, 192);
    ASSERT_FALSE(x.empty());
    EXPECT_EQ(to_text(x.back()), "W 68 70: 04 00");
    EXPECT_EQ(reg(0x70), 0x04);
    EXPECT_EQ(reg(0x71), 0x00);

    // What is loaded: the stand-in's signature, and at each key its power-on form.
    const std::string sig = "VARDO STAND-IN DMP IMAGE (SIMULATION ONLY)";
    EXPECT_EQ(mem(0, sig.size()), Bytes(sig.begin(), sig.end()));
    const struct {
        uint16_t addr;
        Bytes bytes;
    } power_on[] = {
        {key::D_0_104, {0x02, 0xCA, 0xE3, 0x09}},  // gyro scale factor
        {key::CFG_FIFO_ON_EVENT,                   // continuous interrupt
         {0xD8, 0xB1, 0xB9, 0xF3, 0x8B, 0xA3, 0x91, 0xB6, 0x09, 0xB4, 0xD9}},
        {key::CFG_LP_QUAT, {0x8B, 0x8B, 0x8B, 0x8B}},  // feature switches off
        {key::CFG_8, {0xA3, 0xA3, 0xA3, 0xA3}},
        {key::CFG_MOTION_BIAS, {0xB8, 0xAA, 0xAA, 0xAA, 0xB0, 0x88, 0xC3, 0xC5, 0xC7}},
        {key::CFG_20, {0xD8}},
        {key::CFG_ANDROID_ORIENT_INT, {0xD8}},
        {key::CFG_27, {0xD8}},
        {key::CFG_15, Bytes(10, 0xA3)},
        {key::CFG_GYRO_RAW_DATA, {0xB0, 0x80, 0xB4, 0x90}},  // raw gyro
        {key::CFG_6, {0xFE, 0xF2, 0xAB, 0xC4, 0xAA, 0xF1, 0xDF, 0xDF, 0xBB, 0xAF, 0xDF, 0xDF}},
        {key::FCFG_1, {0x4C, 0xCD, 0x6C}},  // identity mounting
        {key::FCFG_2, {0x0C, 0xC9, 0x2C}},
        {key::FCFG_3, {0x36, 0x56, 0x76}},
        {key::FCFG_7, {0x26, 0x46, 0x66}},
        {key::D_0_22, {0x00, 0x00}},       // 200 Hz
        {key::DMP_TAP_THX, {0x50, 0x00}},  // tap and shake defaults at +-2 g
        {key::DMP_TAP_THY, {0x50, 0x00}},
        {key::DMP_TAP_THZ, {0x50, 0x00}},
        {key::D_1_36, {0x3C, 0x00}},
        {key::D_1_40, {0x3C, 0x00}},
        {key::D_1_44, {0x3C, 0x00}},
        {key::D_1_72, {0x3F}},
        {key::D_1_79, {0x00}},
        {key::DMP_TAPW_MIN, {0x00, 0x14}},
        {key::D_1_218, {0x00, 0x64}},
        {key::D_1_92, {0x00, 0x8E, 0xF9, 0x90}},
        {key::D_1_90, {0x00, 0x08}},
        {key::D_1_88, {0x00, 0x02}},
        {key::D_ACCEL_BIAS, Bytes(12, 0)},  // no biases, counters at 0
        {key::D_EXT_GYRO_BIAS_X, Bytes(4, 0)},
        {key::D_EXT_GYRO_BIAS_Y, Bytes(4, 0)},
        {key::D_EXT_GYRO_BIAS_Z, Bytes(4, 0)},
        {key::D_PEDSTD_STEPCTR, Bytes(4, 0)},
        {key::D_PEDSTD_TIMECTR, Bytes(4, 0)},
    };
    for (const auto& k : power_on)
        EXPECT_EQ(mem_write(k.addr, mem(k.addr, k.bytes.size())), mem_write(k.addr, k.bytes));

    clear();
    EXPECT_EQ(dmp_load_motion_driver_firmware(), -1);
    EXPECT_TRUE(xfers().empty());
}

// The four orientation writes, and scalars that name no chip axis in some row refused with
// nothing written.
TEST_F(DmpSetupTest, OrientationWritesAxesThenSigns) {
    const struct {
        uint16_t orient;
        std::vector<std::string> writes;
    } cases[] = {
        // The board's mounting {-1,0,0; 0,-1,0; 0,0,1}: fields 4, 5, 2.
        {0xAC,
         {"FCFG_1 <- 4C CD 6C", "FCFG_2 <- 0C C9 2C", "FCFG_3 <- 37 57 76", "FCFG_7 <- 27 47 66"}},
        // Identity: fields 0, 1, 2.
        {0x88,
         {"FCFG_1 <- 4C CD 6C", "FCFG_2 <- 0C C9 2C", "FCFG_3 <- 36 56 76", "FCFG_7 <- 26 46 66"}},
        // Body X = chip Y, body Y = -chip Z, body Z = chip X: fields 1, 6, 0.
        {0x31,
         {"FCFG_1 <- CD 6C 4C", "FCFG_2 <- C9 2C 0C", "FCFG_3 <- 36 57 76", "FCFG_7 <- 26 47 66"}},
        // Axis code 3 (or 7: a row without a non-zero entry) in row 0, 1 or 2.
        {0x8B, {}},
        {0x98, {}},
        {0xC8, {}},
        {0x1C8, {}},
        {0x1FF, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(hex(c.orient >> 8) + hex(c.orient & 0xFF));
        clear();
        EXPECT_EQ(dmp_set_orientation(c.orient), c.writes.empty() ? -1 : 0);
        EXPECT_EQ(dmp_writes(), c.writes);
        if (c.writes.empty()) {
            EXPECT_TRUE(xfers().empty());
        }
    }
}

// Biases are rotated into the body frame of the last accepted orientation and scaled: gyro
// by 46850825 / 2^30, accel by (counts per g) x 2^15 / 2^30, with arithmetic shifts.
TEST_F(DmpSetupTest, BiasesRotatedAndScaledIntoTheBodyFrame) {
    ASSERT_EQ(dmp_set_orientation(0xAC), 0);
    clear();
    const int32_t unit_x[3] = {65536, 0, 0};
    ASSERT_EQ(dmp_set_gyro_bias(unit_x), 0);
    EXPECT_EQ(dmp_writes(), (std::vector<std::string>{"D_EXT_GYRO_BIAS_X <- FF FF F4 D4",
                                                      "D_EXT_GYRO_BIAS_Y <- 00 00 00 00",
                                                      "D_EXT_GYRO_BIAS_Z <- 00 00 00 00"}));

    // Accel at +-2 g: halved; -1 stays -1, 1 becomes 0. Body = (-x, -y, z).
    clear();
    const int32_t small[3] = {-1, 1, 3};
    ASSERT_EQ(dmp_set_accel_bias(small), 0);
    EXPECT_EQ(dmp_writes(),
              (std::vector<std::string>{"D_ACCEL_BIAS <- 00 00 00 00 FF FF FF FF 00 00 00 01"}));

    // A refused orientation leaves the last one in force.
    ASSERT_EQ(dmp_set_orientation(0x31), 0);
    ASSERT_EQ(dmp_set_orientation(0x8B), -1);
    clear();
    // Body = (chip y, -chip z, chip x) = (65536, 65536, 131072).
    const int32_t mixed[3] = {131072, 65536, -65536};
    ASSERT_EQ(dmp_set_gyro_bias(mixed), 0);
    EXPECT_EQ(dmp_writes(), (std::vector<std::string>{"D_EXT_GYRO_BIAS_X <- 00 00 0B 2B",
                                                      "D_EXT_GYRO_BIAS_Y <- 00 00 0B 2B",
                                                      "D_EXT_GYRO_BIAS_Z <- 00 00 16 57"}));

    // At +-16 g the accel scale is 2^26 / 2^30: a sixteenth. Body = (y, -z, x).
    ASSERT_EQ(mpu_set_accel_fsr(16), 0);
    clear();
    const int32_t big[3] = {1600, -32, 160};
    ASSERT_EQ(dmp_set_accel_bias(big), 0);
    EXPECT_EQ(dmp_writes(),
              (std::vector<std::string>{"D_ACCEL_BIAS <- FF FF FF FE FF FF FF F6 00 00 00 64"}));
    EXPECT_EQ(mem(key::D_ACCEL_BIAS, 12),
              (Bytes{0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xF6, 0x00, 0x00, 0x00, 0x64}));
}

// The divider 200 / rate - 1 at D_0_22, then the end sequence; rates of 0 and above 200
// refused without a transfer.
TEST_F(DmpSetupTest, FifoRateDividers) {
    const std::string end = "CFG_6 <- FE F2 AB C4 AA F1 DF DF BB AF DF DF";
    const struct {
        uint16_t rate;
        const char* divider;  // null: refused
    } cases[] = {
        {200, "D_0_22 <- 00 00"},
        {1, "D_0_22 <- 00 C7"},
        {150, "D_0_22 <- 00 00"},
        {7, "D_0_22 <- 00 1B"},
        {100, "D_0_22 <- 00 01"},
        {201, nullptr},
        {0, nullptr},
        {0xFFFF, nullptr},
    };
    uint16_t last = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        clear();
        const int r = dmp_set_fifo_rate(c.rate);
        uint16_t rate = 0;
        ASSERT_EQ(dmp_get_fifo_rate(&rate), 0);
        if (c.divider) {
            EXPECT_EQ(r, 0);
            EXPECT_EQ(dmp_writes(), (std::vector<std::string>{c.divider, end}));
            last = c.rate;
        } else {
            EXPECT_EQ(r, -1);
            EXPECT_TRUE(xfers().empty());
        }
        EXPECT_EQ(rate, last);  // the requested rate, not the one the divider gives
    }
}

}  // namespace
}  // namespace vardo::test
