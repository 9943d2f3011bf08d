// What the whole start-up leaves in the chip, read back from the MPU-6050 model: the motion
// processor's memory (the program as loaded, patched at every feature key with the bytes
// that the board's feature set calls for, nothing else touched), and the sensor's
// registers as the self-test's restore and the switch-on put them, written in their order.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/fixture.h"

#include "BALANCE/DMP/inv_mpu_dmp_motion_driver.h"

namespace vardo::test {
namespace {

using Bytes = std::vector<uint8_t>;

struct Key {
    const char* name;
    uint16_t addr;
    Bytes bytes;
};

// Quaternion (6-axis), tap and orientation gestures, raw acceleration, calibrated rates,
// gyro calibration; mounted with x and y turned round; 200 packets a second.
const std::vector<Key> kKeys = {
    {"D_0_104", 104, {0x02, 0xCA, 0xE3, 0x09}},
    {"D_1_36", 292, {0x3C, 0x00}},
    {"D_1_40", 296, {0x3C, 0x00}},
    {"D_1_44", 300, {0x3C, 0x00}},
    {"D_1_72", 328, {0x3F}},
    {"D_1_79", 335, {0x00}},
    {"D_1_88", 344, {0x00, 0x02}},
    {"D_1_90", 346, {0x00, 0x08}},
    {"D_1_92", 348, {0x00, 0x8E, 0xF9, 0x90}},
    {"DMP_TAP_THX", 468, {0x50, 0x00}},
    {"DMP_TAP_THY", 472, {0x50, 0x00}},
    {"D_1_218", 474, {0x00, 0x64}},
    {"DMP_TAP_THZ", 476, {0x50, 0x00}},
    {"DMP_TAPW_MIN", 478, {0x00, 0x14}},
    {"D_0_22", 534, {0x00, 0x00}},
    {"FCFG_1", 1062, {0x4C, 0xCD, 0x6C}},
    {"FCFG_2", 1066, {0x0C, 0xC9, 0x2C}},
    {"FCFG_7", 1073, {0x27, 0x47, 0x66}},
    {"FCFG_3", 1088, {0x37, 0x57, 0x76}},
    {"CFG_MOTION_BIAS", 1208, {0xB8, 0xAA, 0xB3, 0x8D, 0xB4, 0x98, 0x0D, 0x35, 0x5D}},
    {"CFG_ANDROID_ORIENT_INT", 1853, {0xD9}},
    {"CFG_20", 2224, {0xF8}},
    {"CFG_FIFO_ON_EVENT", 2690, {0xD8, 0xB1, 0xB9, 0xF3, 0x8B, 0xA3, 0x91, 0xB6, 0x09, 0xB4, 0xD9}},
    {"CFG_LP_QUAT", 2712, {0x8B, 0x8B, 0x8B, 0x8B}},
    {"CFG_8", 2718, {0x20, 0x28, 0x30, 0x38}},
    {"CFG_GYRO_RAW_DATA", 2722, {0xB2, 0x8B, 0xB6, 0x9B}},
    {"CFG_15", 2727, {0xA3, 0xC0, 0xC8, 0xC2, 0xC4, 0xCC, 0xC6, 0xA3, 0xA3, 0xA3}},
    {"CFG_27", 2742, {0x20}},
    {"CFG_6", 2753, {0xFE, 0xF2, 0xAB, 0xC4, 0xAA, 0xF1, 0xDF, 0xDF, 0xBB, 0xAF, 0xDF, 0xDF}},
};

// Keys that only the self-test's biases would write (a result the self-test never gives):
// they keep what the program brought.
const std::vector<Key> kUntouched = {
    {"D_ACCEL_BIAS", 660, Bytes(12)},
    {"D_EXT_GYRO_BIAS_X", 976, Bytes(4)},
    {"D_EXT_GYRO_BIAS_Y", 980, Bytes(4)},
    {"D_EXT_GYRO_BIAS_Z", 984, Bytes(4)},
};

std::string hex(const Bytes& b) {
    std::string s;
    char t[4];
    for (uint8_t v : b) {
        std::snprintf(t, sizeof t, "%02X ", v);
        s += t;
    }
    return s;
}

class BootStateTest : public FirmwareTest {
  protected:
    Bytes mem(uint16_t addr, size_t n) {
        Bytes b;
        for (size_t i = 0; i < n; ++i)
            b.push_back(sensor.regs().mem_at(static_cast<uint16_t>(addr + i)));
        return b;
    }
};

// Every feature key holds its bytes; every other byte of the twelve banks the program
// occupies is the program's own (zero past its end): no stray write anywhere.
TEST_F(BootStateTest, MotionProcessorMemoryHoldsTheFeatureSet) {
    boot();
    for (const Key& k : kKeys) EXPECT_EQ(hex(mem(k.addr, k.bytes.size())), hex(k.bytes)) << k.name;

    Bytes want(12 * 256, 0x00);
    for (size_t i = 0; i < DMP_CODE_SIZE; ++i) want[i] = dmp_memory[i];
    for (const Key& k : kKeys)
        for (size_t i = 0; i < k.bytes.size(); ++i) want[k.addr + i] = k.bytes[i];
    for (const Key& k : kUntouched)
        EXPECT_EQ(hex(mem(k.addr, k.bytes.size())),
                  hex(Bytes(want.begin() + k.addr, want.begin() + k.addr + k.bytes.size())))
            << k.name;
    int differ = 0;
    for (size_t a = 0; a < want.size(); ++a) {
        const uint8_t got = sensor.regs().mem_at(static_cast<uint16_t>(a));
        if (got != want[a] && ++differ <= 8)
            ADD_FAILURE() << "memory 0x" << std::hex << a << " holds 0x" << int(got)
                          << ", expected 0x" << int(want[a]);
    }
    EXPECT_EQ(differ, 0);
}

// The register writes from the self-test's last collection on: the collection's end, the
// restore of the start-up's configuration (gyro 2000 dps, accel 2 g, 98 Hz filter, 200 Hz,
// gyros and accel powered and routed into the FIFO, the FIFO restarted), then the switch to
// the motion processor. Nothing after it. The registers as they stand afterwards.
TEST_F(BootStateTest, SelfTestRestoreThenSwitchOnInTheirOrder) {
    // The registers at the stop that ends each FIFO restart with gyros and accel routed
    // (interrupt on, then FIFO_EN 0x78); the last one is the restore's.
    struct Snapshot {
        bool on = true;
        size_t seen = 0;
        std::vector<uint8_t> regs;
    };
    auto snap = std::make_shared<Snapshot>();
    struct Off {
        std::shared_ptr<Snapshot> s;
        ~Off() { s->on = false; }
    } off{snap};
    board.pins().listen(sim::Mpu6050::kSda, [this, snap](sim::PinId, bool level) {
        if (!snap->on || !level || !board.pins().level(sim::Mpu6050::kScl)) return;
        const auto& w = sensor.reg_writes();
        const size_t n = w.size();
        if (n >= 2 && n != snap->seen && w[n - 2].reg == 0x38 && w[n - 2].value == 0x01 &&
            w[n - 1].reg == 0x23 && w[n - 1].value == 0x78) {
            snap->regs.clear();
            for (int r = 0; r < 0x76; ++r) snap->regs.push_back(sensor.regs().get(uint8_t(r)));
        }
        snap->seen = n;
    });
    boot();
    const auto& log = sensor.reg_writes();
    size_t last_actuation = log.size();
    for (size_t i = 0; i < log.size(); ++i)
        if (log[i].reg == 0x1C && log[i].value == 0xF8) last_actuation = i;
    ASSERT_LT(last_actuation, log.size()) << "no self-test actuation seen";
    std::vector<std::string> got;
    for (size_t i = last_actuation + 1; i < log.size(); ++i) {
        char t[16];
        std::snprintf(t, sizeof t, "%02X<-%02X", log[i].reg, log[i].value);
        got.push_back(t);
    }
    const std::vector<std::string> want = {
        // the collection: FIFO on, gyros and accel in, then out
        "6A<-40",
        "23<-78",
        "23<-00",
        // the restore
        "1B<-18",  // gyro 2000 dps
        "1C<-00",  // accel 2 g
        "1A<-02",  // 98 Hz
        "19<-04",  // 200 Hz
        "6B<-01",
        "6C<-00",  // PLL, every axis on
        "38<-00",
        "23<-00",
        "6A<-00",
        "6A<-04",
        "6A<-40",
        "38<-01",
        "23<-78",  // FIFO restart
        // the motion processor on
        "38<-00",
        "19<-04",
        "23<-00",
        "38<-02",
        "38<-00",
        "23<-00",
        "6A<-00",
        "6A<-0C",
        "6A<-C0",
        "38<-02",
        "23<-00",
    };
    EXPECT_EQ(got, want);

    struct Reg {
        uint8_t reg, value;
    };
    // Right after the restore: the start-up's configuration, the FIFO taking gyros and accel.
    const Reg restored[] = {
        {0x19, 0x04}, {0x1A, 0x02}, {0x1B, 0x18}, {0x1C, 0x00}, {0x23, 0x78},
        {0x37, 0x80}, {0x38, 0x01}, {0x6A, 0x40}, {0x6B, 0x01}, {0x6C, 0x00},
    };
    ASSERT_EQ(snap->regs.size(), 0x76u) << "no FIFO restart seen";
    for (const Reg& r : restored)
        EXPECT_EQ(snap->regs[r.reg], r.value)
            << "after the restore: register 0x" << std::hex << int(r.reg);
    // Once the motion processor is on.
    const Reg regs[] = {
        {0x19, 0x04}, {0x1A, 0x02}, {0x1B, 0x18}, {0x1C, 0x00}, {0x23, 0x00}, {0x37, 0x80},
        {0x38, 0x02}, {0x6A, 0xC0}, {0x6B, 0x01}, {0x6C, 0x00}, {0x70, 0x04}, {0x71, 0x00},
    };
    for (const Reg& r : regs)
        EXPECT_EQ(sensor.regs().get(r.reg), r.value)
            << "at the end: register 0x" << std::hex << int(r.reg);
}

}  // namespace
}  // namespace vardo::test
