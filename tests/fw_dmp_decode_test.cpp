// The DMP driver's packet decoder on handcrafted packets that the test puts into the
// sensor's FIFO: the unit-quaternion check and its bounds, the block layout, the gesture
// callbacks, and what a short FIFO gives.
#include <cstdint>
#include <string>
#include <vector>

#include "tests/fw_dmp_fixture.h"

namespace vardo::test {
namespace {

std::vector<std::string> g_calls;
void on_tap(uint8_t direction, uint8_t count) {
    g_calls.push_back("tap " + std::to_string(direction) + " " + std::to_string(count));
}
void on_orient(uint8_t orientation) {
    g_calls.push_back("orient " + std::to_string(orientation));
}

void put32(Bytes& b, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}
void put16(Bytes& b, int16_t v) {
    b.push_back(static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

struct Packet {
    uint32_t quat[4] = {0x40000000, 0, 0, 0};  // q30 words as sent
    int16_t accel[3] = {100, -200, 16384};
    int16_t gyro[3] = {-1, 2, -32768};
    uint8_t flags = 0, data = 0;  // gesture word bytes 1 and 3
    bool with_quat = true;

    Bytes bytes() const {
        Bytes b;
        if (with_quat)
            for (uint32_t q : quat) put32(b, q);
        for (int16_t v : accel) put16(b, v);
        for (int16_t v : gyro) put16(b, v);
        b.insert(b.end(), {0xFF, flags, 0xFF, data});  // bytes 0 and 2 are not used
        return b;
    }
};

// A quaternion word from its top half (what the unit check looks at) and a low half.
uint32_t word(int top, uint16_t low = 0xFFFF) {
    return static_cast<uint32_t>(top) << 16 | low;
}

class DmpDecodeTest : public DmpTest {
  protected:
    void SetUp() override {
        DmpTest::SetUp();
        g_calls.clear();
        dmp_register_tap_cb(on_tap);
        dmp_register_android_orient_cb(on_orient);
    }
    void TearDown() override {
        dmp_register_tap_cb(nullptr);
        dmp_register_android_orient_cb(nullptr);
    }
    void start(uint16_t features = 0x173) {
        dmp_enable_feature(features);
        dmp_on_quiet();
    }

    // One call with the outputs preset to markers.
    int read() {
        for (int i = 0; i < 3; ++i) gyro[i] = accel[i] = 0x5555;
        for (int32_t& q : quat) q = 0x12345678;
        sensors = -1;
        timestamp = 0xDEADBEEF;
        more = 99;
        return dmp_read_fifo(gyro, accel, quat, &timestamp, &sensors, &more);
    }
    size_t fifo_reads() {
        size_t n = 0;
        for (const Xfer& t : xfers())
            if (t.dir == 'R' && t.reg == 0x74) ++n;
        return n;
    }

    int16_t gyro[3], accel[3], sensors;
    int32_t quat[4];
    uint32_t timestamp;
    uint8_t more;
};

// The bring-up's layout: quaternion, accel, gyro, gesture in one 32-byte read; the time stamp
// left as it was; the packets still queued counted.
TEST_F(DmpDecodeTest, DecodesTheFourBlocks) {
    start();
    Packet p;
    p.quat[1] = word(-3, 0x1234);
    p.quat[0] = word(0x3FFF, 0xFFF0);
    push(p.bytes());
    push(p.bytes());
    push(p.bytes());
    ASSERT_EQ(read(), 0);
    EXPECT_EQ(sensors, 0x178);
    EXPECT_EQ(quat[0], 0x3FFFFFF0);
    EXPECT_EQ(quat[1], -0x2EDCC);  // 0xFFFD1234
    EXPECT_EQ(quat[2], 0);
    EXPECT_EQ(quat[3], 0);
    EXPECT_EQ(accel[0], 100);
    EXPECT_EQ(accel[1], -200);
    EXPECT_EQ(accel[2], 16384);
    EXPECT_EQ(gyro[0], -1);
    EXPECT_EQ(gyro[1], 2);
    EXPECT_EQ(gyro[2], -32768);
    EXPECT_EQ(timestamp, 0xDEADBEEFu);
    EXPECT_EQ(more, 2);
    std::vector<Xfer> x = xfers();
    ASSERT_EQ(fifo_reads(), 1u);
    EXPECT_EQ(x.back().data.size(), 32u);
    EXPECT_EQ(regs().fifo_size(), 64u);
}

// The unit check on the top halves: sums of squares from 0x0F000000 to 0x11000000 pass,
// both bounds included; anything else (an all-zero packet, 2^32) is rejected, the FIFO
// reset, the accel, gyro and callbacks left alone.
TEST_F(DmpDecodeTest, UnitQuaternionCheck) {
    const struct {
        const char* name;
        int top[4];
        bool accepted;
    } cases[] = {
        {"unit", {0x4000, 0, 0, 0}, true},
        {"lower bound 0x0F000000", {12288, 8192, 4096, 4096}, true},
        {"lower bound, signs mixed", {-12288, 8192, -4096, 4096}, true},
        {"one below 0x0EFFFFFF", {15863, 153, 6, 5}, false},
        {"upper bound 0x11000000", {16384, 4096, 0, 0}, true},
        {"one above 0x11000001", {16888, 90, 5, 2}, false},
        {"2^32: all -32768", {-32768, -32768, -32768, -32768}, false},
        {"2^32 - 2^30 (three -32768)", {-32768, -32768, -32768, 0}, false},
        {"zero", {0, 0, 0, 0}, false},
    };
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mpu_reset_fifo();
        clear();
        g_calls.clear();
        Packet p;
        for (int i = 0; i < 4; ++i) p.quat[i] = word(c.top[i]);
        p.flags = 0x09;  // a tap and an orientation event
        p.data = 0xEB;
        push(p.bytes());
        push(Packet{}.bytes());
        const int r = read();
        for (int i = 0; i < 4; ++i) EXPECT_EQ(quat[i], static_cast<int32_t>(word(c.top[i])));
        if (c.accepted) {
            EXPECT_EQ(r, 0);
            EXPECT_EQ(sensors, 0x178);
            EXPECT_EQ(accel[0], 100);
            EXPECT_EQ(g_calls, (std::vector<std::string>{"tap 5 4", "orient 3"}));
            EXPECT_EQ(regs().fifo_size(), 32u);
            EXPECT_EQ(dmp_writes(), std::vector<std::string>{});
        } else {
            EXPECT_EQ(r, -1);
            EXPECT_EQ(sensors, 0);
            EXPECT_EQ(accel[0], 0x5555);
            EXPECT_EQ(gyro[0], 0x5555);
            EXPECT_TRUE(g_calls.empty());
            EXPECT_EQ(regs().fifo_size(), 0u);  // the next packet went with the reset
            EXPECT_EQ(dmp_writes(), std::vector<std::string>{kFifoReset});
        }
    }

    // A packet of nothing but zero bytes.
    mpu_reset_fifo();
    clear();
    push(Bytes(32, 0));
    EXPECT_EQ(read(), -1);
    EXPECT_EQ(sensors, 0);
    EXPECT_EQ(dmp_writes(), std::vector<std::string>{kFifoReset});
}

// Without a quaternion feature there is no quaternion block and no check: the accel block
// starts at byte 0 and the quaternion output is not touched.
TEST_F(DmpDecodeTest, NoQuaternionLayout) {
    start(DMP_FEATURE_SEND_RAW_ACCEL | DMP_FEATURE_SEND_RAW_GYRO | DMP_FEATURE_TAP);
    Packet p;
    p.with_quat = false;
    p.flags = 0x01;
    p.data = 0x11;  // X down, two taps
    push(p.bytes());
    ASSERT_EQ(read(), 0);
    EXPECT_EQ(sensors, 0x78);
    EXPECT_EQ(accel[0], 100);
    EXPECT_EQ(accel[2], 16384);
    EXPECT_EQ(gyro[0], -1);
    EXPECT_EQ(gyro[2], -32768);
    EXPECT_EQ(quat[0], 0x12345678);
    EXPECT_EQ(g_calls, std::vector<std::string>{"tap 2 2"});
    EXPECT_EQ(regs().fifo_size(), 0u);
    EXPECT_EQ(xfers().back().data.size(), 16u);
}

// Gesture word: tap (flags bit 0) with direction and count from the event data, then
// orientation (flags bit 3); nothing for other flag bits; silence without callbacks.
TEST_F(DmpDecodeTest, GestureCallbacksInOrder) {
    const struct {
        uint8_t flags, data;
        std::vector<std::string> calls;
    } cases[] = {
        {0x01, 0x2B, {"tap 5 4"}},  // Z up, four taps
        {0x08, 0xC0, {"orient 3"}},
        {0x09, 0xEB, {"tap 5 4", "orient 3"}},
        {0x09, 0x77, {"tap 6 8", "orient 1"}},
        {0x01, 0x00, {"tap 0 1"}},
        {0x08, 0x3F, {"orient 0"}},
        {0x00, 0xEB, {}},
        {0xF6, 0xFF, {}},  // every other flag bit
    };
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(hex(c.flags) + " " + hex(c.data));
        g_calls.clear();
        Packet p;
        p.flags = c.flags;
        p.data = c.data;
        push(p.bytes());
        ASSERT_EQ(read(), 0);
        EXPECT_EQ(g_calls, c.calls);
    }

    dmp_register_tap_cb(nullptr);
    dmp_register_android_orient_cb(nullptr);
    g_calls.clear();
    Packet p;
    p.flags = 0x09;
    push(p.bytes());
    EXPECT_EQ(read(), 0);
    EXPECT_EQ(sensors, 0x178);
    EXPECT_TRUE(g_calls.empty());
}

// Fewer bytes queued than a packet: no packet, no FIFO data read, *more = 0, the outputs and
// the queued bytes left alone.
TEST_F(DmpDecodeTest, ShortFifoGivesNoPacket) {
    start();
    for (size_t n : {0, 1, 31}) {
        SCOPED_TRACE(n);
        mpu_reset_fifo();
        push(Bytes(n, 0x40));
        clear();
        EXPECT_EQ(read(), -1);
        EXPECT_EQ(sensors, 0);
        EXPECT_EQ(more, 0);
        EXPECT_EQ(quat[0], 0x12345678);
        EXPECT_EQ(accel[0], 0x5555);
        EXPECT_EQ(gyro[0], 0x5555);
        EXPECT_EQ(timestamp, 0xDEADBEEFu);
        EXPECT_EQ(fifo_reads(), 0u);
        EXPECT_EQ(regs().fifo_size(), n);
    }
}

}  // namespace
}  // namespace vardo::test
