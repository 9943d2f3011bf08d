// The motion sensor driver's FIFO, data registers, on-chip memory, program load and DMP
// switch against the MPU-6050 model: what reaches the bus and what comes back.
#include <functional>
#include <string>
#include <vector>

#include "tests/fw_inv_mpu_fixture.h"

#include "sim/mpu6050/registers.h"

namespace vardo::test {
namespace {

using namespace inv_mpu;

// The expected transfers below name their first register with these. A two-byte transfer runs on
// into the next address: kBankSel takes the bank and then the address within it, and kFifoCount
// gives the high byte first.
constexpr uint8_t kSmplrtDiv = 0x19, kConfig = 0x1A, kFifoEn = 0x23, kIntEnable = 0x38,
                  kIntStatus = 0x3A, kUserCtrl = 0x6A, kBankSel = 0x6D, kMemRW = 0x6F,
                  kPrgmStart = 0x70, kFifoCount = 0x72, kFifoRW = 0x74;

// The chip at rest but for a known motion, without noise.
sim::mpu::MotionSource steady(double gx, double gy, double gz, double ax, double ay, double az,
                              double temp_c = 25.0) {
    // The lambda ignores the time it is given, so the motion is the same whenever the model
    // samples it. It captures by value because it outlives this call.
    return [=](uint64_t) {
        sim::mpu::Motion m;
        m.gyro_dps[0] = gx;
        m.gyro_dps[1] = gy;
        m.gyro_dps[2] = gz;
        m.accel_g[0] = ax;
        m.accel_g[1] = ay;
        m.accel_g[2] = az;
        m.temp_c = temp_c;
        return m;
    };
}

// The axes get different sizes and signs, so a swapped axis, a lost sign or a swapped byte pair
// changes the counts the tests expect. With noise off those counts can be checked to within one.
class InvMpuData : public InvMpuTest {
  protected:
    void SetUp() override {
        InvMpuTest::SetUp();
        mpu.set_noise(false);
        mpu.set_motion_source(steady(100, -50, 25, 0.5, -0.25, 1.0));
    }
    void run_ms(int n) { board.run_until(board.now() + sim::ms(n)); }

    // A short image at 0 (not a program the DMP runs) and the DMP switched on: the FIFO is
    // the test's to fill.
    void dmp_on() {
        // Seventeen values are given for twenty bytes, so the last three are zero. Twenty bytes
        // load as one chunk of 16 and one of 4.
        static const uint8_t image[20] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6, 7};
        // The load has to come first: mpu_set_dmp_state(1) returns -1 while no image is loaded.
        ASSERT_EQ(mpu_load_firmware(sizeof image, image, 0x0400, 200), 0);
        ASSERT_EQ(mpu_set_dmp_state(1), 0);
        empty_fifo();
    }
    // Through the chip's own FIFO reset (the DMP's branch while it runs).
    void empty_fifo() {
        ASSERT_EQ(mpu_reset_fifo(), 0);
        // The model is asked directly, then the reset's own transfers are dropped, so a test that
        // compares traffic afterwards sees just what it caused itself.
        ASSERT_EQ(regs().fifo_size(), 0u);
        clear();
    }
    void push(int n) {
        // The bytes go straight into the model's FIFO and cause no bus traffic. Byte i is i * 7 +
        // 1 cut to 8 bits: 1, 8, 15 and so on up to 218 for i = 31, so the bytes of the first
        // packet all differ and a shifted read shows.
        for (int i = 0; i < n; ++i) regs().fifo_push(static_cast<uint8_t>(i * 7 + 1));
    }
};

// ---- FIFO with the DMP ------------------------------------------------------------------------

TEST_F(InvMpuData, StreamReadsWholePacketsAndCountsTheRest) {
    init();
    dmp_on();
    struct Case {
        int queued;
        int result;
        int more;  // -1: left as it was
        bool status_read;
    };
    // After a good read `more` is queued / 32 - 1, rounded down: 101 bytes hold 3 whole packets,
    // so 2 are left. 512 and 513 bytes both hold 16, so both give 15. With less than one packet
    // the call returns -1 and sets `more` to 0.
    const Case cases[] = {
        {32, 0, 0, false},          // exactly one packet
        {3 * 32 + 5, 0, 2, false},  // two more whole packets
        {31, -1, 0, false},         // not yet a whole packet
        {0, -1, 0, false},          // empty
        {512, 0, 15, false},        // half full: no overflow check
        {513, 0, 15, true},         // more than half, overflow bit clear: read normally
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.queued);
        empty_fifo();
        push(c.queued);
        clear();
        u8 data[32] = {};
        // 0xEE is a value the driver would not give here, so it tells "left alone" from "set to
        // 0".
        u8 more = 0xEE;
        EXPECT_EQ(mpu_read_fifo_stream(32, data, &more), c.result);
        EXPECT_EQ(more, c.more < 0 ? 0xEE : c.more);
        std::vector<Row> want = {
            R(kFifoCount, {static_cast<uint8_t>(c.queued >> 8), static_cast<uint8_t>(c.queued)})};
        // The interrupt status is read between the count and the data, and just when the count is
        // above 512. The order matters, as an overflow must be known before a packet is taken.
        if (c.status_read) want.push_back(Rn(kIntStatus, 1));
        if (c.result == 0) {
            std::vector<uint8_t> packet;
            for (int i = 0; i < 32; ++i) packet.push_back(static_cast<uint8_t>(i * 7 + 1));
            want.push_back(R(kFifoRW, packet));
            EXPECT_EQ(std::vector<uint8_t>(data, data + 32), packet);
            // One packet leaves the FIFO per call. The rest, including a partial packet, stays
            // queued for later calls.
            EXPECT_EQ(regs().fifo_size(), static_cast<size_t>(c.queued - 32));
        }
        EXPECT_TRUE(traffic_is(want, xfers()));
    }
}

TEST_F(InvMpuData, StreamOverflowResetsTheFifoAndReportsMinusTwo) {
    init();
    dmp_on();
    struct Case {
        const char* name;
        std::function<void()> fill;
    };
    // The first case sets bit 0x10 by hand on a FIFO that has not overflowed, which shows that
    // past half full the driver goes by the bit. The second pushes 1100 bytes into the 1024-byte
    // FIFO and leaves it to the model to raise the bit.
    const Case cases[] = {
        {"513 bytes with the overflow bit",
         [&] {
             push(513);
             regs().set(kIntStatus, regs().get(kIntStatus) | 0x10);
         }},
        {"overflowed for real", [&] { push(1100); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        empty_fifo();
        c.fill();
        clear();
        u8 data[32];
        for (auto& d : data) d = 0xA5;
        u8 more = 0xEE;
        // On overflow neither the buffer nor `more` is written, so a caller must look at the
        // result before using either.
        EXPECT_EQ(mpu_read_fifo_stream(32, data, &more), -2);
        EXPECT_EQ(more, 0xEE);
        EXPECT_EQ(data[0], 0xA5);
        // The traffic is checked in two parts: the two reads that find the overflow, then the
        // reset that follows. The size check first keeps begin() + 2 within the vector.
        const auto got = xfers();
        ASSERT_GE(got.size(), 2u);
        EXPECT_TRUE(
            traffic_is({Rn(kFifoCount, 2), Rn(kIntStatus, 1)}, {got.begin(), got.begin() + 2}));
        // Then the DMP's reset sequence; the FIFO starts empty.
        EXPECT_TRUE(traffic_is(
            {W(kIntEnable, {0x00}), W(kFifoEn, {0x00}), W(kUserCtrl, {0x00}), W(kUserCtrl, {0x0C}),
             W(kUserCtrl, {0xC0}), W(kIntEnable, {0x02}), W(kFifoEn, {0x00})},
            {got.begin() + 2, got.end()}));
        EXPECT_EQ(regs().fifo_size(), 0u);
        // The empty FIFO gives -1 and sets `more` to 0, unlike the -2 above, which left it alone.
        EXPECT_EQ(mpu_read_fifo_stream(32, data, &more), -1);
        EXPECT_EQ(more, 0);
    }
}

TEST_F(InvMpuData, StreamRefusesWithoutTheDmp) {
    init();
    // Two whole packets are waiting, so the refusal comes from the DMP being off and not from a
    // lack of data.
    push(64);
    u8 data[32];
    u8 more = 0xEE;
    EXPECT_EQ(mpu_read_fifo_stream(32, data, &more), -1);
    EXPECT_EQ(more, 0xEE);
    EXPECT_TRUE(xfers().empty());
}

// ---- FIFO without the DMP: the sensors' own packets ---------------------------------------------

TEST_F(InvMpuData, ReadFifoUnpacksTheRoutedSensorsInOrder) {
    struct Case {
        const char* name;
        uint8_t route;
        int packet;
        bool accel, gx, gy, gz;
    };
    // The accelerometer is routed as one group of three axes, 6 bytes, while each gyro axis is
    // routed alone and takes 2. Accel with x and z gyro is therefore 6 + 2 + 2 = 10 bytes.
    const Case cases[] = {
        {"accel only", INV_XYZ_ACCEL, 6, true, false, false, false},
        {"accel, x and z gyro", INV_XYZ_ACCEL | INV_X_GYRO | INV_Z_GYRO, 10, true, true, false,
         true},
        {"all gyros", INV_XYZ_GYRO, 6, false, true, true, true},
        {"everything", INV_XYZ_GYRO | INV_XYZ_ACCEL, 12, true, true, true, true},
    };
    // 2000 dps: 16.4 counts per dps; 2 g: 16384 counts per g.
    const s16 want_gyro[3] = {1640, -820, 410};
    // These follow from the motion set in SetUp: 100 dps * 16.4 = 1640 and -50 * 16.4 = -820; 0.5
    // g * 16384 = 8192 and -0.25 * 16384 = -4096.
    const s16 want_accel[3] = {8192, -4096, 16384};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        init();
        run_ms(200);  // the filters settle
        ASSERT_EQ(mpu_configure_fifo(c.route), 0);
        EXPECT_EQ(reg(kFifoEn), c.route);
        run_ms(110);  // 50 Hz: five or six samples
        // The size is taken before the read, because `more` counts the packets left from this
        // amount. With 50 bytes queued and 10-byte packets it would be 50 / 10 - 1 = 4.
        const size_t queued = regs().fifo_size();
        ASSERT_GE(queued, static_cast<size_t>(2 * c.packet));
        clear();
        // Gyro and accel start with different marker values, so an axis that is not routed can be
        // seen to keep its own marker, and a value put in the wrong array shows too.
        s16 gyro[3] = {0x1111, 0x1111, 0x1111}, accel[3] = {0x2222, 0x2222, 0x2222};
        u8 sensors = 0xFF, more = 0xEE;
        u32 ts = 77;
        EXPECT_EQ(mpu_read_fifo(gyro, accel, &ts, &sensors, &more), 0);
        // The timestamp pointer is accepted but nothing is stored through it.
        EXPECT_EQ(ts, 77u);
        EXPECT_EQ(more, queued / c.packet - 1);
        EXPECT_EQ(sensors, c.route);
        const auto got = xfers();
        // One read of the count and one of a single packet. At most six samples of 12 bytes are
        // queued, far below 512, so no status read comes between them.
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[1].data.size(), static_cast<size_t>(c.packet));
        const bool has_gyro[3] = {c.gx, c.gy, c.gz};
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            if (c.accel)
                EXPECT_NEAR(accel[i], want_accel[i], 1);
            else
                EXPECT_EQ(accel[i], 0x2222);
            if (has_gyro[i])
                EXPECT_NEAR(gyro[i], want_gyro[i], 1);
            else
                EXPECT_EQ(gyro[i], 0x1111);
        }
    }
}

TEST_F(InvMpuData, ReadFifoEdgeCases) {
    init();
    s16 g[3], a[3];
    u8 sensors = 0xFF, more = 0xEE;
    // Nothing routed: refused without traffic.
    EXPECT_EQ(mpu_read_fifo(g, a, nullptr, &sensors, &more), -1);
    // The sensor mask is cleared even when the call is refused, so a caller that skips the result
    // still sees that no axis is valid.
    EXPECT_EQ(sensors, 0);
    EXPECT_TRUE(xfers().empty());

    // Fewer bytes than a packet: no packet, `more` untouched.
    ASSERT_EQ(mpu_configure_fifo(INV_XYZ_GYRO | INV_XYZ_ACCEL), 0);
    clear();
    sensors = 0xFF;
    // Too few bytes is not an error: the result is 0 and `sensors` is 0. A caller has to test
    // `sensors`, not just the result, before using the samples.
    EXPECT_EQ(mpu_read_fifo(g, a, nullptr, &sensors, &more), 0);
    EXPECT_EQ(sensors, 0);
    EXPECT_EQ(more, 0xEE);
    EXPECT_TRUE(traffic_is({R(kFifoCount, {0, 0})}, xfers()));

    // Past half full: the overflow bit is looked at; clear, the packet is read.
    ASSERT_EQ(mpu_set_sample_rate(1000), 0);
    // Filling starts from an empty FIFO. At 1000 Hz a 12-byte packet arrives about every
    // millisecond, so in 1 ms steps the loop stops soon after 512 (43 packets are 516 bytes), well
    // before the 1024 at which the overflow bit would be set.
    ASSERT_EQ(mpu_reset_fifo(), 0);
    while (regs().fifo_size() <= 512) run_ms(1);
    ASSERT_LT(regs().fifo_size(), 1024u);
    clear();
    EXPECT_EQ(mpu_read_fifo(g, a, nullptr, &sensors, &more), 0);
    EXPECT_EQ(sensors, INV_XYZ_GYRO | INV_XYZ_ACCEL);
    auto got = xfers();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1].reg, kIntStatus);

    // Overflowed: reset, -2, and an empty FIFO afterwards.
    run_ms(100);
    // Another 100 ms brings about 1200 bytes more than there is room for. The size stops at 1024,
    // so from here the count alone cannot tell full from overflowed, and the status bit must.
    ASSERT_EQ(regs().fifo_size(), 1024u);
    clear();
    EXPECT_EQ(mpu_read_fifo(g, a, nullptr, &sensors, &more), -2);
    got = xfers();
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(got[1].reg, kIntStatus);
    EXPECT_TRUE(got[1].data[0] & 0x10);
    // Without the DMP the reset writes 0x04 and 0x40 to kUserCtrl, where the DMP's branch writes
    // 0x0C and 0xC0. Interrupt and routing are zeroed first and restored last, so no sample enters
    // the FIFO while it is being reset.
    EXPECT_TRUE(traffic_is(
        {W(kIntEnable, {0x00}), W(kFifoEn, {0x00}), W(kUserCtrl, {0x00}), W(kUserCtrl, {0x04}),
         W(kUserCtrl, {0x40}), W(kIntEnable, {0x01}), W(kFifoEn, {0x78})},
        {got.begin() + 2, got.end()}));
    // Sampling is on again once the reset ends, so a new packet may already be there. The limit is
    // less than two packets of 12 bytes, not zero.
    EXPECT_LT(regs().fifo_size(), 24u);
}

// A mask that routes neither gyro nor accel makes packets of no bytes: nothing is read.
TEST_F(InvMpuData, ReadFifoWithAnEmptyPacketRefusesWithoutReading) {
    init(INV_XYZ_GYRO | INV_XYZ_ACCEL | 0x04);
    EXPECT_EQ(mpu_configure_fifo(0x04), 0);
    // Bytes are queued on purpose, so the refusal cannot be put down to an empty FIFO. The routing
    // itself was accepted above, and it is the read that turns it down.
    push(24);
    clear();
    s16 g[3], a[3];
    u8 sensors = 0xFF, more = 0xEE;
    EXPECT_EQ(mpu_read_fifo(g, a, nullptr, &sensors, &more), -1);
    EXPECT_EQ(sensors, 0);
    EXPECT_EQ(more, 0xEE);
    EXPECT_TRUE(xfers().empty());
}

TEST_F(InvMpuData, ConfigureFifoRoutesOnlyPoweredSensors) {
    init(INV_XYZ_ACCEL);
    // The result -1 does not mean that nothing happened. The powered part of the mask is still
    // routed and the FIFO is reset, which the traffic below shows by ending with 0x08, the
    // accelerometer alone.
    EXPECT_EQ(mpu_configure_fifo(INV_XYZ_GYRO | INV_XYZ_ACCEL), -1);
    u8 fifo = 0;
    mpu_get_fifo_config(&fifo);
    EXPECT_EQ(fifo, INV_XYZ_ACCEL);
    EXPECT_TRUE(traffic_is(
        {W(kIntEnable, {0x01}), W(kIntEnable, {0x00}), W(kFifoEn, {0x00}), W(kUserCtrl, {0x00}),
         W(kUserCtrl, {0x04}), W(kUserCtrl, {0x40}), W(kIntEnable, {0x01}), W(kFifoEn, {0x08})},
        xfers()));
    clear();
    // Nothing routed, not in low-power mode: data-ready off, no reset.
    EXPECT_EQ(mpu_configure_fifo(0), 0);
    // The driver's own record and the chip's register part here: the getter reports 0 while the
    // register still holds 0x08.
    mpu_get_fifo_config(&fifo);
    EXPECT_EQ(fifo, 0);
    EXPECT_TRUE(traffic_is({W(kIntEnable, {0x00})}, xfers()));
    EXPECT_EQ(reg(kFifoEn), 0x08);  // reaches the chip at the next reset
}

// ---- data registers
// -------------------------------------------------------------------------------

TEST_F(InvMpuData, OutputRegistersAndInterruptStatus) {
    init();
    run_ms(100);
    s16 g[3] = {}, a[3] = {};
    u32 ts = 5;
    EXPECT_EQ(mpu_get_gyro_reg(g, &ts), 0);
    EXPECT_EQ(mpu_get_accel_reg(a, nullptr), 0);
    EXPECT_EQ(ts, 5u);
    EXPECT_TRUE(traffic_is({Rn(0x43, 6), Rn(0x3B, 6)}, xfers()));
    EXPECT_NEAR(g[0], 1640, 1);
    EXPECT_NEAR(g[1], -820, 1);
    EXPECT_NEAR(g[2], 410, 1);
    EXPECT_NEAR(a[0], 8192, 1);
    EXPECT_NEAR(a[1], -4096, 1);
    EXPECT_NEAR(a[2], 16384, 1);

    // Data-ready on: the status word has it, and reading clears it.
    ASSERT_EQ(mpu_configure_fifo(INV_XYZ_ACCEL), 0);
    // At 50 Hz a sample comes every 20 ms, so 30 ms is enough for one data-ready event.
    run_ms(30);
    s16 status = 0;
    EXPECT_EQ(mpu_get_int_status(&status), 0);
    EXPECT_EQ(status & MPU_INT_STATUS_DATA_READY, MPU_INT_STATUS_DATA_READY);
    // No run_ms() comes between the two reads, so the bit is gone because the first read cleared
    // it.
    EXPECT_EQ(mpu_get_int_status(&status), 0);
    EXPECT_EQ(status & MPU_INT_STATUS_DATA_READY, 0);

    // Each sensor group only when powered.
    init(INV_XYZ_ACCEL);
    // The traffic check that follows has no clear() before it, so it relies on init() leaving no
    // recorded transfers behind.
    EXPECT_EQ(mpu_get_gyro_reg(g, nullptr), -1);
    EXPECT_TRUE(xfers().empty());
    init(INV_XYZ_GYRO);
    EXPECT_EQ(mpu_get_accel_reg(a, nullptr), -1);
    EXPECT_TRUE(xfers().empty());
}

TEST_F(InvMpuData, TemperatureExactly) {
    struct Case {
        double temp_c;  // what the die is at
        s16 raw;        // what the chip reports for it
        s32 q16;        // what the driver makes of it
    };
    // The chip reports raw = (T - 36.53) * 340, and the driver gives (raw + 521) / 340 + 35 in
    // 16.16 fixed point. Raw -181 gives 340 / 340 + 35 = 36 exactly, and -1201 gives -680 / 340 +
    // 35 = 33. The last case has a fraction, which is cut off and not rounded up: 36.535294 *
    // 65536 is 2394377.
    const Case cases[] = {
        {36.53 - 521.0 / 340, -521, 35 * 65536},
        {36.53 - 181.0 / 340, -181, 36 * 65536},
        {36.53 - 1201.0 / 340, -1201, 33 * 65536},
        {36.53 + 1.0 / 340, 1, 2394377},  // (1 + 521) / 340 + 35 = 36.535294 degC
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        mpu.set_motion_source(steady(0, 0, 0, 0, 0, 1, c.temp_c));
        init();
        run_ms(25);
        s32 t = 0;
        EXPECT_EQ(mpu_get_temperature(&t, nullptr), 0);
        const auto got = xfers();
        ASSERT_EQ(got.size(), 1u);
        // The raw value is made unsigned before the shift, so a negative one splits into its two's
        // complement bytes: -521 is 0xFDF7, sent as 0xFD and then 0xF7.
        EXPECT_TRUE(traffic_is({R(0x41, {static_cast<uint8_t>(static_cast<uint16_t>(c.raw) >> 8),
                                         static_cast<uint8_t>(c.raw)})},
                               got));
        EXPECT_EQ(t, c.q16);
    }
}

TEST_F(InvMpuData, RegisterDumpAndSingleReads) {
    EXPECT_EQ(mpu_reg_dump(), 0);  // needs no init
    auto got = xfers();
    std::vector<Row> want;
    // The dump reads registers 0x00 to 0x75 one byte at a time but skips the memory and FIFO
    // ports. Reading those has side effects: a FIFO read takes a byte out of the queue.
    for (int r = 0; r < 0x76; ++r)
        if (r != 0x6F && r != 0x74) want.push_back(Rn(static_cast<uint8_t>(r), 1));
    EXPECT_TRUE(traffic_is(want, got));

    clear();
    u8 v = 0x55;
    // Single reads refuse the same two ports and anything past 0x75. The output byte is then left
    // as it was, and nothing reaches the bus.
    EXPECT_EQ(mpu_read_reg(0x74, &v), -1);
    EXPECT_EQ(mpu_read_reg(0x6F, &v), -1);
    EXPECT_EQ(mpu_read_reg(0x76, &v), -1);
    EXPECT_EQ(mpu_read_reg(0xFF, &v), -1);
    EXPECT_EQ(v, 0x55);
    EXPECT_TRUE(xfers().empty());
    EXPECT_EQ(mpu_read_reg(0x75, &v), 0);
    EXPECT_EQ(v, 0x68);
    // A refused read returns the transfer's own failure value.
    mpu.nack_transaction(1);
    EXPECT_EQ(mpu_read_reg(0x75, &v), 1);
}

TEST_F(InvMpuData, AccelBiasAddsThroughTheFineGain) {
    struct Case {
        uint8_t fine_gain;  // the X byte; Y and Z stay 0x00
        s32 bias[3];
        int dx, dy, dz;  // change of each offset
    };
    // The fine gain fg is the top four bits of the byte, taken as signed, plus 8: 0x00 gives 8,
    // 0x70 gives 15 and 0x80 gives 0. The change is bias * 2 / (64 + fg), cut toward zero, so 1000
    // with fg 8 is 2000 / 72 = 27 and -1000 is -27. In the last case -4000000 / 72 = -55555, and
    // adding 65536 gives 9981.
    const Case cases[] = {
        {0x00, {1000, -1000, 0}, 27, -27, 0},  // fg 8: 2000 / 72
        {0x70, {1000, 0, 0}, 25, 0, 0},        // fg 15: 2000 / 79
        {0x80, {1000, 0, 0}, 31, 0, 0},        // fg 0: 2000 / 64
        {0x00, {0, 0, 100000}, 0, 0, 2777},    // 200000 / 72
        {0x00, {0, 0, -2000000}, 0, 0, 9981},  // -55555 wraps in 16 bits
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fine_gain);
        sim::mpu::Factory f;
        f.fine_gain = {c.fine_gain, 0x00, 0x00};
        mpu.set_factory(f);
        // The starting offsets are read after the factory values are set, since the bias is added
        // to what the chip holds and does not replace it.
        const int x0 = static_cast<s16>(regs().get16(0x06)),
                  y0 = static_cast<s16>(regs().get16(0x08)),
                  z0 = static_cast<s16>(regs().get16(0x0A));
        clear();
        EXPECT_EQ(mpu_set_accel_bias(c.bias), 0);
        const auto got = xfers();
        ASSERT_EQ(got.size(), 3u);
        // The driver reads the three fine gains, reads the three offsets and writes all the
        // offsets back in one burst, including those that do not change.
        EXPECT_TRUE(traffic_is({Rn(0x03, 3), Rn(0x06, 6), Wn(0x06, 6)}, got));
        // The sum is cut to 16 bits on this side too, so a case that wraps compares equal.
        EXPECT_EQ(static_cast<s16>(regs().get16(0x06)), static_cast<s16>(x0 + c.dx));
        EXPECT_EQ(static_cast<s16>(regs().get16(0x08)), static_cast<s16>(y0 + c.dy));
        EXPECT_EQ(static_cast<s16>(regs().get16(0x0A)), static_cast<s16>(z0 + c.dz));
    }
    clear();
    const s32 zero[3] = {0, 0, 0};
    // A bias of all zeros succeeds without touching the bus, while a null pointer is refused.
    EXPECT_EQ(mpu_set_accel_bias(zero), 0);
    EXPECT_EQ(mpu_set_accel_bias(nullptr), -1);
    EXPECT_TRUE(xfers().empty());
}

// ---- on-chip memory, program load, DMP switch ---------------------------------------------------

TEST_F(InvMpuData, MemoryTransfersStayWithinTheirBank) {
    init(0);
    u8 buf[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    EXPECT_EQ(mpu_write_mem(0x00F0, 16, buf), -1);  // nothing powered
    ASSERT_EQ(mpu_set_sensors(INV_XYZ_GYRO | INV_XYZ_ACCEL), 0);
    clear();
    // A bank is 256 bytes and a transfer may not cross its end: 0xF0 + 16 = 0x100 just fits.
    // Below, 0xF1 + 16 = 0x101 and 0xFF + 2 = 0x101 are each one byte too far and are refused
    // before any traffic.
    EXPECT_EQ(mpu_write_mem(0x00F0, 16, buf), 0);  // ends exactly at the bank's end
    EXPECT_TRUE(traffic_is({W(kBankSel, {0x00, 0xF0}),
                            W(kMemRW, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16})},
                           xfers()));
    for (int i = 0; i < 16; ++i) EXPECT_EQ(regs().mem_at(static_cast<uint16_t>(0xF0 + i)), i + 1);
    clear();
    EXPECT_EQ(mpu_write_mem(0x00F1, 16, buf), -1);
    EXPECT_EQ(mpu_read_mem(0x02FF, 2, buf), -1);
    EXPECT_EQ(mpu_write_mem(0x0100, 16, nullptr), -1);
    EXPECT_EQ(mpu_read_mem(0x0100, 16, nullptr), -1);
    EXPECT_TRUE(xfers().empty());

    // The bytes are put in the model directly, so the read is tested without relying on
    // mpu_write_mem. 0xFC + 4 = 0x100, so this read also ends exactly at its bank's end.
    for (int i = 0; i < 4; ++i) regs().set_mem_at(static_cast<uint16_t>(0x0AFC + i), 0xC0 + i);
    u8 back[4] = {};
    EXPECT_EQ(mpu_read_mem(0x0AFC, 4, back), 0);
    EXPECT_TRUE(
        traffic_is({W(kBankSel, {0x0A, 0xFC}), R(kMemRW, {0xC0, 0xC1, 0xC2, 0xC3})}, xfers()));
}

std::vector<uint8_t> image_of(int n) {
    std::vector<uint8_t> v(n);
    // The plain product repeats after 256 bytes, the size of a bank. Mixing in i >> 8 makes the
    // banks differ, so a chunk written to the wrong bank would not pass for the right one.
    for (int i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 131 + 7) ^ (i >> 8));
    return v;
}

TEST_F(InvMpuData, LoadWritesAndVerifiesEveryChunk) {
    init();
    const auto img = image_of(3062);
    EXPECT_EQ(mpu_load_firmware(3062, img.data(), 0x0400, 200), 0);
    const auto got = xfers();
    // 3062 bytes are 191 chunks of 16 and one of 6. Each chunk takes four transfers: select,
    // write, select again, read back. The program start adds one more, 769 in all.
    ASSERT_EQ(got.size(), 192u * 4 + 1);
    for (int c = 0; c < 192; ++c) {
        // Chunks start at multiples of 16, and 256 is a multiple of 16, so none crosses a bank.
        // Chunk 16 starts at 0x0100 and is selected as bank 0x01, address 0x00.
        const uint16_t at = static_cast<uint16_t>(16 * c);
        const int n = c < 191 ? 16 : 6;
        const std::vector<uint8_t> chunk(img.begin() + at, img.begin() + at + n);
        const std::vector<uint8_t> where = {static_cast<uint8_t>(at >> 8),
                                            static_cast<uint8_t>(at)};
        ASSERT_TRUE(
            traffic_is({W(kBankSel, where), W(kMemRW, chunk), W(kBankSel, where), R(kMemRW, chunk)},
                       {got.begin() + 4 * c, got.begin() + 4 * c + 4}))
            << "chunk " << c;
    }
    // The start address goes out last, high byte first, after the final chunk has been read back
    // and compared.
    EXPECT_TRUE(traffic_is({W(kPrgmStart, {0x04, 0x00})}, {got.end() - 1, got.end()}));
    for (int i = 0; i < 3062; ++i) ASSERT_EQ(regs().mem_at(static_cast<uint16_t>(i)), img[i]) << i;

    clear();
    EXPECT_EQ(mpu_load_firmware(3062, img.data(), 0x0400, 200), -1);  // once per run
    EXPECT_TRUE(xfers().empty());
}

// A memory cell that does not keep what chunk 5 wrote: -2 after chunks 0 to 5, no program
// start, not loaded; a second try loads.
TEST_F(InvMpuData, LoadStopsAtAMismatchInChunkFive) {
    init();
    const auto img = image_of(200);
    {
        TransferHook flip(board, [&](int n) {
            // Chunks 0 to 4 use 20 transfers and chunk 5's select and write use two more, so the
            // cell changes after the write and before the read-back. Address 0x53 is byte 3 of
            // chunk 5, which starts at 0x50. The inner braces end the hook's life before the
            // second load, which must run undisturbed.
            if (n == 5 * 4 + 2) regs().set_mem_at(0x53, static_cast<uint8_t>(img[0x53] ^ 0x10));
        });
        EXPECT_EQ(mpu_load_firmware(200, img.data(), 0x0400, 200), -2);
    }
    const auto got = xfers();
    ASSERT_EQ(got.size(), 6u * 4);  // chunks 0 to 5 written and read back, nothing more
    EXPECT_EQ(got.back().dir, 'R');
    ASSERT_EQ(got.back().data.size(), 16u);
    EXPECT_EQ(got.back().data[3], img[0x53] ^ 0x10);
    EXPECT_NE(reg(kPrgmStart), 0x04);
    clear();
    EXPECT_EQ(mpu_set_dmp_state(1), -1);  // nothing loaded
    EXPECT_TRUE(xfers().empty());
    EXPECT_EQ(mpu_load_firmware(200, img.data(), 0x0400, 200), 0);
    // 200 bytes are 12 chunks of 16 and one of 8. The second try starts again from chunk 0 and
    // does not resume at chunk 5.
    EXPECT_EQ(xfers().size(), 13u * 4 + 1);
}

TEST_F(InvMpuData, DmpSwitchTrafficOnAndOff) {
    init();
    // Routing and sample rate are set before the DMP goes on, so the test can see the 200 Hz of
    // the load take over and the routing 0x78 come back afterwards.
    ASSERT_EQ(mpu_configure_fifo(INV_XYZ_GYRO | INV_XYZ_ACCEL), 0);  // data-ready on
    ASSERT_EQ(mpu_set_sample_rate(200), 0);
    const auto img = image_of(40);
    ASSERT_EQ(mpu_load_firmware(40, img.data(), 0x0400, 200), 0);
    clear();
    EXPECT_EQ(mpu_set_dmp_state(1), 0);
    EXPECT_TRUE(traffic_is(
        {
            W(kIntEnable, {0x00}),  // data-ready off
            W(kSmplrtDiv, {4}),     // the load's 200 Hz
            W(kFifoEn, {0x00}),     // the sensors stop filling the FIFO
            W(kIntEnable, {0x02}),  // the DMP's interrupt
            W(kIntEnable, {0x00}),  // reset: FIFO and DMP
            W(kFifoEn, {0x00}),
            W(kUserCtrl, {0x00}),
            W(kUserCtrl, {0x0C}),
            W(kUserCtrl, {0xC0}),
            W(kIntEnable, {0x02}),
            W(kFifoEn, {0x00}),
        },
        xfers()));
    u8 on = 0;
    mpu_get_dmp_state(&on);
    EXPECT_EQ(on, 1);
    clear();
    // Switching on a DMP that is already on succeeds but resets nothing, so it cannot be used to
    // empty the FIFO.
    EXPECT_EQ(mpu_set_dmp_state(1), 0);  // already on
    EXPECT_TRUE(xfers().empty());

    // The driver remembers the sensors' routing while the DMP runs. It writes 0x78 at once, but
    // the reset that follows zeroes the register, so the mask has to be written a second time at
    // the end.
    EXPECT_EQ(mpu_set_dmp_state(0), 0);
    EXPECT_TRUE(traffic_is(
        {
            W(kIntEnable, {0x00}),
            W(kFifoEn, {0x78}),  // the sensors' own routing back
            W(kIntEnable, {0x00}),
            W(kFifoEn, {0x00}),
            W(kUserCtrl, {0x00}),
            W(kUserCtrl, {0x04}),
            W(kUserCtrl, {0x40}),   // FIFO on, DMP off
            W(kIntEnable, {0x00}),  // data-ready stays off
            W(kFifoEn, {0x78}),
        },
        xfers()));
    // Data-ready was on before the DMP was switched on, and switching it off does not bring that
    // back. The sensors fill the FIFO again, but without an interrupt.
    EXPECT_EQ(reg(kIntEnable), 0x00);
    EXPECT_EQ(reg(kFifoEn), 0x78);
    mpu_get_dmp_state(&on);
    EXPECT_EQ(on, 0);
}

}  // namespace
}  // namespace vardo::test
