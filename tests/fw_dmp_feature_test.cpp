// The DMP driver's feature set-up and its tap, shake, pedometer and interrupt-mode setters,
// as the sensor's memory takes them over the bus.
#include <cstdint>
#include <string>
#include <vector>

#include "tests/fw_dmp_fixture.h"

namespace vardo::test {
namespace {

using Writes = std::vector<std::string>;

// The tests set features or parameters through the driver, then compare the memory writes logged
// on the bus with literal strings. The packet length is not asked for: it is inferred from the
// size of a real FIFO read.
class DmpFeatureTest : public DmpTest {
  protected:
    // The bytes per packet the driver now reads: one read of the FIFO data port with two
    // packets' worth queued (0 when it does not read).
    size_t packet_length_read() {
        // Must come after the feature call under test. It leaves the transfer log empty, so the
        // search below cannot pick up traffic from the set-up.
        dmp_on_quiet();
        // 64 bytes cover two of the longest packets checked here, 32 bytes, so a short queue
        // cannot be the reason for a missing read.
        push(Bytes(64, 0));
        int16_t g[3], a[3], sensors = -1;
        int32_t q[4];
        uint32_t ts = 0;
        uint8_t more = 0;
        // The result is dropped on purpose. Zero bytes fail the unit-quaternion check when the
        // layout has a quaternion, but by then the read has been logged, and only its length
        // matters.
        dmp_read_fifo(g, a, q, &ts, &sensors, &more);
        for (const Xfer& t : xfers())
            if (t.dir == 'R' && t.reg == 0x74) return t.data.size();
        return 0;
    }
};

// The bring-up's feature mask: every memory write in order, byte for byte, with the FIFO
// resets between them; the mask reported with the pedometer bit; 32-byte packets.
TEST_F(DmpFeatureTest, BringUpMaskWritesEveryKeyInOrder) {
    // 0x173 combines bits 0x100, 0x040, 0x020, 0x010, 0x002 and 0x001. Bit 0x008 is not among
    // them, yet it shows up in the mask read back below: 0x173 | 0x008 = 0x17B.
    EXPECT_EQ(dmp_enable_feature(0x173), 0);
    // The whole list is compared, so an extra, missing or reordered write fails as well as a wrong
    // byte. The FIFO resets are entries of the same list, which pins their place between the key
    // writes.
    EXPECT_EQ(dmp_writes(), (Writes{
                                "D_0_104 <- 02 CA E3 09",
                                "CFG_15 <- A3 C0 C8 C2 C4 CC C6 A3 A3 A3",
                                "CFG_27 <- 20",
                                "CFG_MOTION_BIAS <- B8 AA B3 8D B4 98 0D 35 5D",
                                "CFG_GYRO_RAW_DATA <- B2 8B B6 9B",
                                "CFG_20 <- F8",
                                "DMP_TAP_THX <- 50 00",
                                "D_1_36 <- 3C 00",
                                "DMP_TAP_THY <- 50 00",
                                "D_1_40 <- 3C 00",
                                "DMP_TAP_THZ <- 50 00",
                                "D_1_44 <- 3C 00",
                                "D_1_72 <- 3F",
                                "D_1_79 <- 00",
                                "DMP_TAPW_MIN <- 00 14",
                                "D_1_218 <- 00 64",
                                "D_1_92 <- 00 8E F9 90",
                                "D_1_90 <- 00 08",
                                "D_1_88 <- 00 02",
                                "CFG_ANDROID_ORIENT_INT <- D9",
                                "CFG_LP_QUAT <- 8B 8B 8B 8B",
                                kFifoReset,
                                "CFG_8 <- 20 28 30 38",
                                kFifoReset,
                                kFifoReset,
                            }));
    // Reads the sensor's memory itself, not the log, to show that the logged bytes ended up at the
    // key's address.
    EXPECT_EQ(mem(key::CFG_15, 10),
              (Bytes{0xA3, 0xC0, 0xC8, 0xC2, 0xC4, 0xCC, 0xC6, 0xA3, 0xA3, 0xA3}));
    uint16_t mask = 0;
    EXPECT_EQ(dmp_get_enabled_features(&mask), 0);
    EXPECT_EQ(mask, 0x17B);
    EXPECT_EQ(packet_length_read(), 32u);
}

// Other masks: what is switched off, what is left alone, and the packet length.
TEST_F(DmpFeatureTest, OtherMasks) {
    // The ending shared by masks that have neither a quaternion nor a gesture feature. It is kept
    // apart so that those cases list only the writes that differ.
    const Writes off_tail = {"CFG_ANDROID_ORIENT_INT <- D8",
                             "CFG_LP_QUAT <- 8B 8B 8B 8B",
                             kFifoReset,
                             "CFG_8 <- A3 A3 A3 A3",
                             kFifoReset,
                             kFifoReset};
    // The reported mask is the requested one with 0x008 added, as in 0x080 giving 0x088. Lengths
    // add up from the blocks: 6 for three 16-bit gyro words, 16 for four 32-bit quaternion words,
    // 4 for the gesture word. Asking for both quaternions, 0x014, still gives one block of 16
    // bytes, not 32.
    const struct {
        const char* name;
        uint16_t mask;
        Writes writes;
        uint16_t reported;
        size_t length;
    } cases[] = {
        {"nothing",
         0x000,
         {"D_0_104 <- 02 CA E3 09", "CFG_15 <- A3 A3 A3 A3 A3 A3 A3 A3 A3 A3", "CFG_27 <- D8",
          "CFG_MOTION_BIAS <- B8 AA AA AA B0 88 C3 C5 C7", "CFG_20 <- D8"},
         0x008,
         0},
        {"raw gyro only",
         0x080,
         {"D_0_104 <- 02 CA E3 09", "CFG_15 <- A3 A3 A3 A3 C4 CC C6 A3 A3 A3", "CFG_27 <- D8",
          "CFG_MOTION_BIAS <- B8 AA AA AA B0 88 C3 C5 C7", "CFG_GYRO_RAW_DATA <- B0 80 B4 90",
          "CFG_20 <- D8"},
         0x088,
         6},
        {"both quaternions",
         0x014,
         {"D_0_104 <- 02 CA E3 09", "CFG_15 <- A3 A3 A3 A3 A3 A3 A3 A3 A3 A3", "CFG_27 <- D8",
          "CFG_MOTION_BIAS <- B8 AA AA AA B0 88 C3 C5 C7", "CFG_20 <- D8",
          "CFG_ANDROID_ORIENT_INT <- D8", "CFG_LP_QUAT <- C0 C2 C4 C6", kFifoReset,
          "CFG_8 <- 20 28 30 38", kFifoReset, kFifoReset},
         0x01C,
         16},
        {"orientation events only",
         0x002,
         {"D_0_104 <- 02 CA E3 09", "CFG_15 <- A3 A3 A3 A3 A3 A3 A3 A3 A3 A3", "CFG_27 <- 20",
          "CFG_MOTION_BIAS <- B8 AA AA AA B0 88 C3 C5 C7", "CFG_20 <- D8",
          "CFG_ANDROID_ORIENT_INT <- D9", "CFG_LP_QUAT <- 8B 8B 8B 8B", kFifoReset,
          "CFG_8 <- A3 A3 A3 A3", kFifoReset, kFifoReset},
         0x00A,
         4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The log still holds the previous case's traffic, including its length probe, and must be
        // emptied before the writes are compared.
        clear();
        EXPECT_EQ(dmp_enable_feature(c.mask), 0);
        Writes want = c.writes;
        // A list that stops at CFG_20 gets the common ending; one that already ends in a FIFO
        // reset is complete. A new case must therefore have at least one write and end in one of
        // these two ways.
        if (want.back() == "CFG_20 <- D8")
            want.insert(want.end(), off_tail.begin(), off_tail.end());
        EXPECT_EQ(dmp_writes(), want);
        uint16_t mask = 0;
        dmp_get_enabled_features(&mask);
        EXPECT_EQ(mask, c.reported);
        EXPECT_EQ(packet_length_read(), c.length);
        // The length probe needs the DMP on, so it is switched off again before the next mask is
        // written.
        mpu_set_dmp_state(0);
    }
}

// A mask without a packet block: the decoder reads nothing at all and reports no packet.
TEST_F(DmpFeatureTest, NoPacketBlockMeansNoFifoRead) {
    // Gyro calibration runs inside the sensor and adds nothing to the packet, so the packet length
    // is 0 although a feature is enabled.
    dmp_enable_feature(DMP_FEATURE_GYRO_CAL);
    dmp_on_quiet();
    push(Bytes(32, 0x40));
    int16_t g[3] = {1, 2, 3}, a[3] = {4, 5, 6}, sensors = -1;
    int32_t q[4] = {7, 8, 9, 10};
    uint32_t ts = 0;
    uint8_t more = 99;
    EXPECT_EQ(dmp_read_fifo(g, a, q, &ts, &sensors, &more), -1);
    EXPECT_EQ(sensors, 0);
    // The marker survives: the call returns before it looks at the queue. A FIFO that is merely
    // too short gives 0 here instead.
    EXPECT_EQ(more, 99);
    EXPECT_TRUE(xfers().empty());
    EXPECT_EQ(regs().fifo_size(), 32u);
}

// Tap thresholds per accelerometer range: a first word at the counts per g and a second at
// three quarters of it, per sample; a word above 0xFFFF saturates; bad arguments refused
// without a transfer.
TEST_F(DmpFeatureTest, TapThresholdsByRange) {
    // At 2 g a count of 16384 is 1 g, and 250 scales it by 250 / 200 = 1.25: 20480 is 0x5000, and
    // three quarters of that is 15360, 0x3C00. Doubling the range halves both words. At 800 the
    // factor is 4, so the first word would be 65536 and becomes 0xFFFF, while the second, 49152,
    // still fits as 0xC000. 1600 is the largest threshold accepted, and an axis mask needs at
    // least one known axis bit.
    const struct {
        uint8_t fsr;
        uint8_t axis;
        uint16_t thresh;
        Writes writes;  // empty: refused
    } cases[] = {
        {2,
         TAP_XYZ,
         250,
         {"DMP_TAP_THX <- 50 00", "D_1_36 <- 3C 00", "DMP_TAP_THY <- 50 00", "D_1_40 <- 3C 00",
          "DMP_TAP_THZ <- 50 00", "D_1_44 <- 3C 00"}},
        {4, TAP_X, 250, {"DMP_TAP_THX <- 28 00", "D_1_36 <- 1E 00"}},
        {8, TAP_Z, 250, {"DMP_TAP_THZ <- 14 00", "D_1_44 <- 0F 00"}},
        {16, TAP_Y, 250, {"DMP_TAP_THY <- 0A 00", "D_1_40 <- 07 80"}},
        {2, TAP_X, 800, {"DMP_TAP_THX <- FF FF", "D_1_36 <- C0 00"}},  // 65536 saturated
        {2, TAP_Y, 1600, {"DMP_TAP_THY <- FF FF", "D_1_40 <- FF FF"}},
        {16, TAP_X, 1600, {"DMP_TAP_THX <- 40 00", "D_1_36 <- 30 00"}},
        {2, TAP_X, 1601, {}},
        {2, 0, 250, {}},
        {2, 0x08, 250, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.fsr) + " g, axes " + hex(c.axis) + ", " +
                     std::to_string(c.thresh));
        // Setting the range causes bus traffic of its own, so it has to come before the log is
        // cleared; otherwise the check for no transfers on refused arguments would fail.
        ASSERT_EQ(mpu_set_accel_fsr(c.fsr), 0);
        clear();
        EXPECT_EQ(dmp_set_tap_thresh(c.axis, c.thresh), c.writes.empty() ? -1 : 0);
        EXPECT_EQ(dmp_writes(), c.writes);
        if (c.writes.empty()) {
            EXPECT_TRUE(xfers().empty());
        }
    }
}

// The one-write setters: what each writes where.
TEST_F(DmpFeatureTest, SettersWriteTheirKey) {
    // Tap counts are limited to 1 to 4 and stored less one, so 0 gives 00 and 9 gives 03. Times
    // are divided by the 5 ms sample period, rounding down: 4 gives 0, 100 gives 20 (0x14). Walk
    // time is divided by 20, so 59 gives 2. The shake threshold divides the scale factor by 1000
    // before multiplying: 46850 * 200 = 9370000, 0x008EF990, and -1999 gives -1 * 3 = -3, FF FF FF
    // FD.
    const struct {
        const char* name;
        // A plain function pointer, so the lambdas in the table must not capture anything;
        // arguments are written inside them.
        int (*call)();
        int result;
        const char* write;  // null: nothing
    } cases[] = {
        {"tap axes X", [] { return dmp_set_tap_axes(TAP_X); }, 0, "D_1_72 <- 30"},
        {"tap axes Y Z", [] { return dmp_set_tap_axes(TAP_Y | TAP_Z); }, 0, "D_1_72 <- 0F"},
        {"tap count 0", [] { return dmp_set_tap_count(0); }, 0, "D_1_79 <- 00"},
        {"tap count 3", [] { return dmp_set_tap_count(3); }, 0, "D_1_79 <- 02"},
        {"tap count 9", [] { return dmp_set_tap_count(9); }, 0, "D_1_79 <- 03"},
        {"tap time 4", [] { return dmp_set_tap_time(4); }, 0, "DMP_TAPW_MIN <- 00 00"},
        {"tap time 100", [] { return dmp_set_tap_time(100); }, 0, "DMP_TAPW_MIN <- 00 14"},
        {"multi-tap 500", [] { return dmp_set_tap_time_multi(500); }, 0, "D_1_218 <- 00 64"},
        {"shake thresh", [] { return dmp_set_shake_reject_thresh(46850825, 200); }, 0,
         "D_1_92 <- 00 8E F9 90"},
        {"shake thresh negative sf", [] { return dmp_set_shake_reject_thresh(-1999, 3); }, 0,
         "D_1_92 <- FF FF FF FD"},
        {"shake time", [] { return dmp_set_shake_reject_time(40); }, 0, "D_1_90 <- 00 08"},
        {"shake timeout", [] { return dmp_set_shake_reject_timeout(10); }, 0, "D_1_88 <- 00 02"},
        {"steps", [] { return dmp_set_pedometer_step_count(0x01020304); }, 0,
         "D_PEDSTD_STEPCTR <- 01 02 03 04"},
        {"walk time 59", [] { return dmp_set_pedometer_walk_time(59); }, 0,
         "D_PEDSTD_TIMECTR <- 00 00 00 02"},
        {"continuous", [] { return dmp_set_interrupt_mode(DMP_INT_CONTINUOUS); }, 0,
         "CFG_FIFO_ON_EVENT <- D8 B1 B9 F3 8B A3 91 B6 09 B4 D9"},
        {"gesture", [] { return dmp_set_interrupt_mode(DMP_INT_GESTURE); }, 0,
         "CFG_FIFO_ON_EVENT <- DA B1 B9 F3 8B A3 91 B6 DA B4 DA"},
        {"mode 0", [] { return dmp_set_interrupt_mode(0); }, -1, nullptr},
        {"mode 3", [] { return dmp_set_interrupt_mode(3); }, -1, nullptr},
        {"gyro cal on", [] { return dmp_enable_gyro_cal(1); }, 0,
         "CFG_MOTION_BIAS <- B8 AA B3 8D B4 98 0D 35 5D"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clear();
        EXPECT_EQ(c.call(), c.result);
        EXPECT_EQ(dmp_writes(), c.write ? Writes{c.write} : Writes{});
        // The comparison above covers writes only; this also rules out reads for a refused mode.
        if (!c.write) {
            EXPECT_TRUE(xfers().empty());
        }
    }
}

// The pedometer counters read back from the chip's memory: steps as they stand, walk time
// in 20 ms units.
TEST_F(DmpFeatureTest, PedometerCountersReadBack) {
    // Counters are stored high byte first: 00 01 86 A0 is 100000 steps, and a walk count of 3
    // reads back as 3 * 20 = 60 ms.
    const uint8_t steps[4] = {0x00, 0x01, 0x86, 0xA0};
    const uint8_t walk[4] = {0x00, 0x00, 0x00, 0x03};
    for (int i = 0; i < 4; ++i) {
        // Puts the bytes into the simulated memory directly, so the getters are tested without
        // relying on the setters.
        regs().set_mem_at(static_cast<uint16_t>(key::D_PEDSTD_STEPCTR + i), steps[i]);
        regs().set_mem_at(static_cast<uint16_t>(key::D_PEDSTD_TIMECTR + i), walk[i]);
    }
    uint32_t count = 0, time = 0;
    EXPECT_EQ(dmp_get_pedometer_step_count(&count), 0);
    EXPECT_EQ(count, 100000u);
    EXPECT_EQ(dmp_get_pedometer_walk_time(&time), 0);
    EXPECT_EQ(time, 60u);
    // Drops the traffic of the successful reads, so the last check shows that a null pointer is
    // refused before the bus is used.
    clear();
    EXPECT_EQ(dmp_get_pedometer_step_count(nullptr), -1);
    EXPECT_EQ(dmp_get_pedometer_walk_time(nullptr), -1);
    EXPECT_TRUE(xfers().empty());
}

}  // namespace
}  // namespace vardo::test
