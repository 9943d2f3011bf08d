// The motion sensor driver's start-up and configuration against the MPU-6050 model: the
// register traffic of mpu_init byte for byte, the part identification, the cached settings
// and what each setter writes or leaves alone.
#include <functional>
#include <string>

#include "tests/fw_inv_mpu_fixture.h"

#include "sim/mpu6050/registers.h"

namespace vardo::test {
namespace {

using namespace inv_mpu;

using InvMpuConfig = InvMpuTest;

// The chip's register numbers (register map), as the tests address them.
constexpr uint8_t kSmplrtDiv = 0x19, kConfig = 0x1A, kGyroConfig = 0x1B, kAccelConfig = 0x1C,
                  kFifoEn = 0x23, kIntPinCfg = 0x37, kIntEnable = 0x38, kUserCtrl = 0x6A,
                  kPwrMgmt1 = 0x6B, kPwrMgmt2 = 0x6C;

// The six factory offset bytes in register order from 0x06, high byte before low byte for X, Y and
// Z. The traffic check compares the driver's read at 0x06 with them, so they have to be the chip's
// own bytes and not fixed literals.
std::vector<uint8_t> offsets_of(const sim::mpu::Factory& f) {
    return {f.accel_offs.begin(), f.accel_offs.end()};
}

// Every transfer counts here, reads included: one added, dropped or moved in mpu_init fails the
// test even if the chip ends up configured the same.
TEST_F(InvMpuConfig, InitTrafficByteForByte) {
    const auto offs = offsets_of(regs().factory());
    ASSERT_EQ(mpu_init(), 0);
    // Taken right after mpu_init returns. The last wait has no transfer after it, so this time is
    // the only mark its length can be measured to.
    const sim::Ticks end = board.now();
    const auto got = xfers();
    EXPECT_TRUE(traffic_is(
        {
            W(kPwrMgmt1, {0x80}),     // device reset
            W(kPwrMgmt1, {0x00}),     // awake
            R(0x06, offs),            // revision bits in the offsets
            W(kGyroConfig, {0x18}),   // 2000 dps
            W(kAccelConfig, {0x00}),  // 2 g
            W(kConfig, {0x03}),       // 42 Hz
            W(kSmplrtDiv, {19}),      // 50 Hz
            W(kConfig, {0x04}),       // the filter follows the rate: 20 Hz
            W(kIntEnable, {0x00}),    // data-ready off
            R(kUserCtrl, {0x00}),     // bypass off: read ...
            W(kUserCtrl, {0x20}),     // ... and write back with the aux master on
            W(kIntPinCfg, {0x80}),    // active low
            W(kPwrMgmt1, {0x40}),     // asleep
            W(kPwrMgmt2, {0x3F}),     // every axis in standby
        },
        got));
    // Fatal, because the timing checks below index up to got[13].
    ASSERT_EQ(got.size(), 14u);
    // The waits: 100 ms after the reset, 3 ms after USER_CTRL, 50 ms after going to sleep.
    EXPECT_GE(got[1].start - got[0].stop, sim::ms(100));
    // The upper bound catches a wait that is doubled or counted in the wrong unit, which the lower
    // bound alone would let through.
    EXPECT_LT(got[1].start - got[0].stop, sim::ms(101));
    // Counted from 0, got[10] is the USER_CTRL write and got[11] the interrupt pin write that
    // follows it.
    EXPECT_GE(got[11].start - got[10].stop, sim::ms(3));
    EXPECT_GE(end - got[13].stop, sim::ms(50));
}

// Checks the same configuration twice, through the getters, which answer from the driver's cache,
// and in the chip's registers. A setter that updated one without the other would show up here.
TEST_F(InvMpuConfig, InitLeavesTheChipAsleepWithTheDefaultConfiguration) {
    ASSERT_EQ(mpu_init(), 0);
    u16 gfsr = 0, lpf = 0, rate = 0, asens = 0;
    // The three outputs expected to be 0 start at 0xAA, so a getter that returns 0 without storing
    // anything is caught.
    u8 afsr = 0, fifo = 0xAA, power = 0xAA, dmp = 0xAA;
    float gsens = 0;
    EXPECT_EQ(mpu_get_gyro_fsr(&gfsr), 0);
    EXPECT_EQ(gfsr, 2000);
    EXPECT_EQ(mpu_get_accel_fsr(&afsr), 0);
    EXPECT_EQ(afsr, 2);
    EXPECT_EQ(mpu_get_lpf(&lpf), 0);
    EXPECT_EQ(lpf, 20);  // not 42: the 50 Hz rate re-selected it
    EXPECT_EQ(mpu_get_sample_rate(&rate), 0);
    EXPECT_EQ(rate, 50);
    EXPECT_EQ(mpu_get_gyro_sens(&gsens), 0);
    EXPECT_EQ(gsens, 16.4f);
    EXPECT_EQ(mpu_get_accel_sens(&asens), 0);
    // Counts per g at +-2 g: 32768 / 2 = 16384.
    EXPECT_EQ(asens, 16384);
    EXPECT_EQ(mpu_get_fifo_config(&fifo), 0);
    EXPECT_EQ(fifo, 0);
    EXPECT_EQ(mpu_get_power_state(&power), 0);
    EXPECT_EQ(power, 0);
    EXPECT_EQ(mpu_get_dmp_state(&dmp), 0);
    EXPECT_EQ(dmp, 0);

    EXPECT_EQ(reg(kGyroConfig), 0x18);
    EXPECT_EQ(reg(kAccelConfig), 0x00);
    EXPECT_EQ(reg(kConfig), 0x04);
    // The divider is 1000 / rate - 1, so 50 Hz gives 1000 / 50 - 1 = 19.
    EXPECT_EQ(reg(kSmplrtDiv), 19);
    EXPECT_EQ(reg(kIntEnable), 0x00);
    EXPECT_EQ(reg(kIntPinCfg), 0x80);
    EXPECT_EQ(reg(kPwrMgmt1), 0x40);
    EXPECT_EQ(reg(kPwrMgmt2), 0x3F);

    // Asleep: the setters that need powered sensors refuse without a transfer.
    clear();
    // 98 Hz and 250 dps are valid settings and differ from the cached 20 Hz and 2000 dps, so
    // neither a bad value nor a cache hit can explain the results: the refusal comes from the
    // sensors being off.
    EXPECT_EQ(mpu_set_lpf(98), -1);
    EXPECT_EQ(mpu_set_gyro_fsr(250), -1);
    EXPECT_TRUE(xfers().empty());
}

// Revision bits in 0x07/0x09/0x0B, and the product ID when they read 0.
TEST_F(InvMpuConfig, InitIdentifiesThePart) {
    // The three bits form a number with x worth 1, y worth 2 and z worth 4: x and y set give
    // revision 3, all three give 7. When they give 0, the low four bits of the product ID decide
    // instead, so 0x54 is revision 4 and 0xF0 is again revision 0.
    struct Case {
        const char* name;
        uint8_t x, y, z;  // revision bits in 0x07, 0x09, 0x0B
        uint8_t product_id;
        int result;
        const char* message;
        u16 sens_2g;  // accel sensitivity at 2 g afterwards
        u8 fsr_2g;    // accel range reported at 2 g
    };
    const Case cases[] = {
        {"rev 1: half sensitivity", 1, 0, 0, 0x00, 0, "", 8192, 4},
        {"rev 2: full sensitivity", 0, 1, 0, 0x00, 0, "", 16384, 2},
        {"rev 3", 1, 1, 0, 0x00, -1, "Unsupported software product rev 3.\n", 0, 0},
        {"rev 7", 1, 1, 1, 0x00, -1, "Unsupported software product rev 7.\n", 0, 0},
        {"rev 4 from the bits", 0, 0, 1, 0x00, -1, "Unsupported software product rev 4.\n", 0, 0},
        {"ID 0", 0, 0, 0, 0x00, -1,
         "Product ID read as 0 indicates device is either incompatible or an MPU3050.\r\n", 0, 0},
        {"ID 0xF0: revision 0 too", 0, 0, 0, 0xF0, -1,
         "Product ID read as 0 indicates device is either incompatible or an MPU3050.\r\n", 0, 0},
        {"ID revision 4", 0, 0, 0, 0x54, 0, "Half sensitivity part found.\r\n", 8192, 4},
        {"ID revision 5", 0, 0, 0, 0x05, 0, "", 16384, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A board and chip per case: the serial text is compared as a whole, so output from an
        // earlier case would break it. The firmware is bound to this board before any firmware
        // routine runs.
        sim::Board b;
        b.usart1().record(true);
        sim::Mpu6050 chip{b};
        sim::bind_firmware(b);
        clock_72mhz();
        delay_init(72);
        IIC_Init();
        Flag_Show = 1;
        uart_init(72, 128000);
        sim::mpu::Factory f;
        // accel_offs starts at register 0x06, so index 1 is 0x07, index 3 is 0x09 and index 5 is
        // 0x0B. Only bit 0 is replaced; the other seven bits remain part of the offset.
        f.accel_offs[1] = static_cast<uint8_t>((f.accel_offs[1] & 0xFE) | c.x);
        f.accel_offs[3] = static_cast<uint8_t>((f.accel_offs[3] & 0xFE) | c.y);
        f.accel_offs[5] = static_cast<uint8_t>((f.accel_offs[5] & 0xFE) | c.z);
        f.product_id = c.product_id;
        chip.regs().set_factory(f);
        chip.monitor().set_recording(true);
        // Emptied after the bus set-up, so that index 0 below is the first transfer of mpu_init.
        chip.monitor().clear();

        EXPECT_EQ(mpu_init(), c.result);
        b.run_until(b.now() + sim::ms(10));  // the last characters leave the port
        EXPECT_EQ(b.usart1().text(), c.message);

        // The product ID is read only when the bits say revision 0.
        const auto got = transfers_of(chip.monitor().events());
        // Reset, wake-up and the offsets read come before any decision, so even a rejected part
        // shows three transfers. The product ID read, if there is one, is the fourth.
        ASSERT_GE(got.size(), 3u);
        const bool read_id = (c.x | c.y | c.z) == 0;
        EXPECT_EQ(got.size() > 3 && got[3].dir == 'R' && got[3].reg == 0x0C, read_id);
        if (c.result != 0) {
            EXPECT_EQ(got.size(), read_id ? 4u : 3u);  // nothing configured
            // A rejected part is left unconfigured, so the sensitivity checks below do not apply
            // to it.
            continue;
        }
        // mpu_init leaves the sensors off, and mpu_set_accel_fsr would refuse until some are
        // powered.
        ASSERT_EQ(mpu_set_sensors(INV_XYZ_GYRO | INV_XYZ_ACCEL), 0);
        u16 sens = 0;
        u8 fsr = 0;
        EXPECT_EQ(mpu_get_accel_sens(&sens), 0);
        EXPECT_EQ(sens, c.sens_2g);
        EXPECT_EQ(mpu_get_accel_fsr(&fsr), 0);
        EXPECT_EQ(fsr, c.fsr_2g);
        ASSERT_EQ(mpu_set_accel_fsr(16), 0);
        EXPECT_EQ(mpu_get_accel_sens(&sens), 0);
        // From 2 g to 16 g the range grows eightfold and the counts per g shrink by the same
        // factor: 16384 / 8 = 2048, or 8192 / 8 = 1024 for a half-sensitivity part, whose reported
        // range goes from 4 to 32.
        EXPECT_EQ(sens, c.sens_2g / 8);
        EXPECT_EQ(mpu_get_accel_fsr(&fsr), 0);
        EXPECT_EQ(fsr, c.fsr_2g * 8);
    }
}

// Before mpu_init nothing is powered: every operation that needs the sensors refuses
// without touching the bus; the getters answer from the (zero) cache.
TEST_F(InvMpuConfig, BeforeInitOperationsRefuseWithoutTraffic) {
    u8 buf[16] = {};
    s16 v[3];
    s32 t;
    // A recognisable value in `more` shows at the end that the refused FIFO reads did not store
    // into it.
    u8 more = 0x5A, s = 0;
    const std::pair<const char*, std::function<int()>> ops[] = {
        {"set_lpf", [] { return mpu_set_lpf(42); }},
        {"set_gyro_fsr", [] { return mpu_set_gyro_fsr(2000); }},
        {"set_accel_fsr", [] { return mpu_set_accel_fsr(2); }},
        {"set_sample_rate", [] { return mpu_set_sample_rate(100); }},
        {"configure_fifo", [] { return mpu_configure_fifo(INV_XYZ_ACCEL); }},
        {"reset_fifo", [] { return mpu_reset_fifo(); }},
        {"read_fifo", [&] { return mpu_read_fifo(v, v, nullptr, &s, &more); }},
        {"read_fifo_stream", [&] { return mpu_read_fifo_stream(12, buf, &more); }},
        {"get_int_status", [&] { return mpu_get_int_status(v); }},
        {"get_gyro_reg", [&] { return mpu_get_gyro_reg(v, nullptr); }},
        {"get_accel_reg", [&] { return mpu_get_accel_reg(v, nullptr); }},
        {"get_temperature", [&] { return mpu_get_temperature(&t, nullptr); }},
        {"write_mem", [&] { return mpu_write_mem(0, 4, buf); }},
        {"read_mem", [&] { return mpu_read_mem(0, 4, buf); }},
        {"load_firmware", [&] { return mpu_load_firmware(16, buf, 0x400, 200); }},
        {"set_dmp_state", [] { return mpu_set_dmp_state(1); }},
        {"leave the motion interrupt", [] { return mpu_lp_motion_interrupt(100, 1, 0); }},
    };
    for (const auto& [name, op] : ops) {
        SCOPED_TRACE(name);
        clear();
        EXPECT_EQ(op(), -1);
        // The streamed text is evaluated only when the check fails, and then the list has a first
        // element to show.
        EXPECT_TRUE(xfers().empty()) << to_text(xfers()[0]);
    }
    EXPECT_EQ(more, 0x5A);
}

// A set bit in PWR_MGMT_2 puts one axis in standby: 0x38 for the accelerometer axes, 0x07 for the
// gyros. X gyro alone is 0x3F less 0x04 = 0x3B. PWR_MGMT_1 takes clock source 1 when a gyro runs,
// 0 when none does, and the sleep bit 0x40 for an empty mask.
TEST_F(InvMpuConfig, SetSensorsPowersExactlyTheMask) {
    struct Case {
        uint8_t mask;
        uint8_t pwr1, pwr2;
    };
    const Case cases[] = {
        {INV_XYZ_GYRO | INV_XYZ_ACCEL, 0x01, 0x00},
        {INV_XYZ_ACCEL, 0x00, 0x07},
        {INV_X_GYRO, 0x01, 0x3B},
        {INV_Y_GYRO | INV_Z_GYRO, 0x01, 0x3C},
        {INV_XYZ_COMPASS, 0x00, 0x3F},
        {0, 0x40, 0x3F},
    };
    init(0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mask);
        clear();
        const sim::Ticks t0 = board.now();
        EXPECT_EQ(mpu_set_sensors(c.mask), 0);
        // The call itself has to wait out the 50 ms, so a caller may use the sensors as soon as it
        // returns.
        EXPECT_GE(board.now() - t0, sim::ms(50));
        const auto got = xfers();
        ASSERT_GE(got.size(), 2u);
        // Only the first two transfers are compared; the interrupt and auxiliary bus handling that
        // may follow is not this test's subject.
        EXPECT_TRUE(traffic_is({W(kPwrMgmt1, {c.pwr1}), W(kPwrMgmt2, {c.pwr2})},
                               {got.begin(), got.begin() + 2}));
        u8 on = 0;
        mpu_get_power_state(&on);
        // Any non-empty mask counts as powered, even the compass bit alone, which leaves all six
        // axes in standby.
        EXPECT_EQ(on, c.mask ? 1 : 0);
    }
}

// Range setters: the table's codes, a refusal for any other value, no write when cached.
TEST_F(InvMpuConfig, RangeSettersWriteTheirCodeOnceAndRefuseOtherValues) {
    struct Case {
        const char* name;
        std::function<int()> set;
        int result;
        // An int rather than a register byte, so that -1 can stand for no transfer.
        int reg;  // -1: no transfer
        uint8_t value;
    };
    init();
    // The order matters: each case starts from the range the one before left in the cache. The
    // range code sits in bits 4:3, so code 1 is written as 0x08, 2 as 0x10 and 3 as 0x18.
    const Case cases[] = {
        {"gyro 2000 already cached", [] { return mpu_set_gyro_fsr(2000); }, 0, -1, 0},
        {"gyro 250", [] { return mpu_set_gyro_fsr(250); }, 0, kGyroConfig, 0x00},
        {"gyro 500", [] { return mpu_set_gyro_fsr(500); }, 0, kGyroConfig, 0x08},
        {"gyro 500 again", [] { return mpu_set_gyro_fsr(500); }, 0, -1, 0},
        {"gyro 1000", [] { return mpu_set_gyro_fsr(1000); }, 0, kGyroConfig, 0x10},
        {"gyro 300", [] { return mpu_set_gyro_fsr(300); }, -1, -1, 0},
        {"gyro 2000", [] { return mpu_set_gyro_fsr(2000); }, 0, kGyroConfig, 0x18},
        {"accel 2 already cached", [] { return mpu_set_accel_fsr(2); }, 0, -1, 0},
        {"accel 4", [] { return mpu_set_accel_fsr(4); }, 0, kAccelConfig, 0x08},
        {"accel 8", [] { return mpu_set_accel_fsr(8); }, 0, kAccelConfig, 0x10},
        {"accel 16", [] { return mpu_set_accel_fsr(16); }, 0, kAccelConfig, 0x18},
        {"accel 3", [] { return mpu_set_accel_fsr(3); }, -1, -1, 0},
        {"accel 2", [] { return mpu_set_accel_fsr(2); }, 0, kAccelConfig, 0x00},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clear();
        EXPECT_EQ(c.set(), c.result);
        if (c.reg < 0) {
            EXPECT_TRUE(xfers().empty());
        } else {
            EXPECT_TRUE(traffic_is({W(static_cast<uint8_t>(c.reg), {c.value})}, xfers()));
        }
    }
    // Read back after the whole walk: range and sensitivity have to return together to their
    // starting values.
    u16 g = 0;
    float gs = 0;
    mpu_get_gyro_fsr(&g);
    mpu_get_gyro_sens(&gs);
    EXPECT_EQ(g, 2000);
    EXPECT_EQ(gs, 16.4f);
}

// A request selects the widest bandwidth not above it, so 97 gives 42 Hz. Below 5 Hz there is
// nothing narrower and 5 Hz is used; above 188 Hz the result stays 188.
TEST_F(InvMpuConfig, FilterMapsDownToTheNextSetting) {
    struct Case {
        u16 request;
        uint8_t code;
        u16 reported;
    };
    const Case cases[] = {
        {188, 1, 188}, {65535, 1, 188}, {187, 2, 98}, {98, 2, 98}, {97, 3, 42}, {42, 3, 42},
        {41, 4, 20},   {20, 4, 20},     {19, 5, 10},  {10, 5, 10}, {9, 6, 5},   {0, 6, 5},
    };
    init();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        // Moves the cache away from the expected code, to code 6 (request 0) when code 1 is
        // expected and to code 1 (request 1000) otherwise. Without it a case repeating the
        // previous code would produce no write.
        ASSERT_EQ(mpu_set_lpf(c.code == 1 ? 0 : 1000), 0);  // another setting first
        clear();
        EXPECT_EQ(mpu_set_lpf(c.request), 0);
        EXPECT_TRUE(traffic_is({W(kConfig, {c.code})}, xfers()));
        u16 lpf = 0;
        mpu_get_lpf(&lpf);
        // The getter reports the bandwidth in force, not the number requested.
        EXPECT_EQ(lpf, c.reported);
        clear();
        EXPECT_EQ(mpu_set_lpf(c.request), 0);  // cached: no write
        EXPECT_TRUE(xfers().empty());
    }
}

// The request is held to 4..1000 Hz, then both divisions truncate: 300 gives divider 1000 / 300 -
// 1 = 2 and a real rate of 1000 / 3 = 333. The filter is set from half the rate: 200 Hz asks for
// 100 and gets 98, and 7 Hz asks for 3 and gets the lowest, 5.
TEST_F(InvMpuConfig, SampleRateSetsTheDividerAndTheFilterFollows) {
    struct Case {
        u16 request;
        uint8_t divider;
        u16 rate;
        u16 filter;
    };
    const Case cases[] = {
        {50, 19, 50, 20},     {200, 4, 200, 98}, {300, 2, 333, 98}, {1000, 0, 1000, 188},
        {2000, 0, 1000, 188}, {0, 249, 4, 5},    {3, 249, 4, 5},    {4, 249, 4, 5},
        {7, 141, 7, 5},       {100, 9, 100, 42},
    };
    init();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(mpu_set_sample_rate(c.request), 0);
        EXPECT_EQ(reg(kSmplrtDiv), c.divider);
        u16 rate = 0, lpf = 0;
        EXPECT_EQ(mpu_get_sample_rate(&rate), 0);
        EXPECT_EQ(rate, c.rate);
        mpu_get_lpf(&lpf);
        EXPECT_EQ(lpf, c.filter);
    }
    // Twice the same rate: the divider both times, the filter only the first time.
    ASSERT_EQ(mpu_set_sample_rate(50), 0);
    // Starting from 50 Hz, where the filter is 20 Hz, makes the first change to 200 Hz select 98
    // Hz, code 2, and so write CONFIG.
    clear();
    EXPECT_EQ(mpu_set_sample_rate(200), 0);
    EXPECT_EQ(mpu_set_sample_rate(200), 0);
    EXPECT_TRUE(traffic_is({W(kSmplrtDiv, {4}), W(kConfig, {2}), W(kSmplrtDiv, {4})}, xfers()));
}

// The pin register is put together from cached parts: 0x80 for active low, 0x30 for the latch and
// its clear on any read, 0x02 for bypass. Active low, latched and bypassed is therefore 0xB2, and
// each setter has to carry the other two parts along.
TEST_F(InvMpuConfig, InterruptPinLevelLatchAndBypass) {
    init();
    // Polarity is cached only; the latch write carries it.
    EXPECT_EQ(mpu_set_int_level(0), 0);
    EXPECT_TRUE(xfers().empty());
    EXPECT_EQ(mpu_set_int_latched(1), 0);
    EXPECT_EQ(mpu_set_int_latched(1), 0);  // cached
    EXPECT_TRUE(traffic_is({W(kIntPinCfg, {0x30})}, xfers()));
    EXPECT_EQ(reg(kIntPinCfg), 0x30);

    // Bypass on: USER_CTRL read and written back without the aux master, 3 ms, then the pin.
    EXPECT_EQ(mpu_set_int_level(1), 0);
    // Set in the model directly, not over the bus. With 0x40 and 0x20 both on, the write-back
    // shows that only the aux master bit 0x20 is cleared and the FIFO enable bit 0x40 survives.
    regs().set(kUserCtrl, 0x60);
    clear();
    EXPECT_EQ(mpu_set_bypass(1), 0);
    auto got = xfers();
    EXPECT_TRUE(
        traffic_is({R(kUserCtrl, {0x60}), W(kUserCtrl, {0x40}), W(kIntPinCfg, {0xB2})}, got));
    ASSERT_EQ(got.size(), 3u);
    EXPECT_GE(got[2].start - got[1].stop, sim::ms(3));
    clear();
    EXPECT_EQ(mpu_set_bypass(1), 0);  // cached
    EXPECT_TRUE(xfers().empty());
    // The latch off keeps the bypass bit.
    EXPECT_EQ(mpu_set_int_latched(0), 0);
    EXPECT_TRUE(traffic_is({W(kIntPinCfg, {0x82})}, xfers()));
    clear();
    // Bypass off without a compass: the aux master stays off.
    EXPECT_EQ(mpu_set_bypass(0), 0);
    EXPECT_TRUE(
        traffic_is({R(kUserCtrl, {0x40}), W(kUserCtrl, {0x40}), W(kIntPinCfg, {0x80})}, xfers()));
}

// The chip wakes at 1, 5, 20 or 40 Hz, and a request between two of them takes the faster: 6
// becomes 20 Hz, code 2, so 0x80 with the gyro standby bits 0x07 is 0x87. The filter follows at
// half the wake-up rate, 10 Hz or code 5 in that case.
TEST_F(InvMpuConfig, LowPowerAccelRates) {
    struct Case {
        u8 rate;
        uint8_t pwr2;    // wake-up code in bits 7:6, gyros in standby
        uint8_t filter;  // CONFIG code
    };
    const Case cases[] = {
        {1, 0x07, 6}, {2, 0x47, 6},  {5, 0x47, 6},  {6, 0x87, 5},
        {7, 0x87, 5}, {20, 0x87, 5}, {21, 0xC7, 4}, {40, 0xC7, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        init();
        // The widest filter first, so that entering the mode has to write CONFIG in every case.
        ASSERT_EQ(mpu_set_lpf(188), 0);
        clear();
        EXPECT_EQ(mpu_lp_accel_mode(c.rate), 0);
        const auto got = xfers();
        ASSERT_GE(got.size(), 3u);
        // 0xB0 is active low plus the latch. The last write is a burst over both power registers,
        // with the cycle bit 0x20 in the first and the wake-up code in the second.
        EXPECT_TRUE(traffic_is(
            {W(kIntPinCfg, {0xB0}), W(kConfig, {c.filter}), W(kPwrMgmt1, {0x20, c.pwr2})},
            {got.begin(), got.begin() + 3}));
        u8 on = 0, fifo = 0xFF;
        mpu_get_power_state(&on);
        mpu_get_fifo_config(&fifo);
        EXPECT_EQ(on, 1);
        EXPECT_EQ(fifo, 0);
        // Accel only: the gyro output is refused, the accel output is there.
        s16 d[3];
        EXPECT_EQ(mpu_get_gyro_reg(d, nullptr), -1);
        EXPECT_EQ(mpu_get_accel_reg(d, nullptr), 0);
    }
    clear();
    // 40 Hz is the fastest wake-up rate. The refusal leaves the mode running, which is why leaving
    // it below still produces writes.
    EXPECT_EQ(mpu_lp_accel_mode(41), -1);
    EXPECT_TRUE(xfers().empty());

    // Leaving: latch off, then full power for the accelerometer, gyros still in standby.
    EXPECT_EQ(mpu_lp_accel_mode(0), 0);
    EXPECT_TRUE(traffic_is({W(kIntPinCfg, {0x80}), W(kPwrMgmt1, {0x00, 0x07})}, xfers()));
}

// In low-power mode the sample rate is the wake-up rate up to 40 Hz; above it the mode ends.
TEST_F(InvMpuConfig, SampleRateInLowPowerMode) {
    init();
    ASSERT_EQ(mpu_lp_accel_mode(5), 0);
    clear();
    EXPECT_EQ(mpu_set_sample_rate(30), 0);
    // 30 is raised to the 40 Hz wake-up, code 3, and the filter to 20 Hz, code 4. The latch is
    // already on from entering the mode, so the pin register is not written again.
    EXPECT_TRUE(traffic_is({W(kConfig, {4}), W(kPwrMgmt1, {0x20, 0xC7})}, xfers()));
    EXPECT_EQ(reg(kPwrMgmt2), 0xC7);
    clear();
    EXPECT_EQ(mpu_set_sample_rate(100), 0);
    const auto got = xfers();
    ASSERT_GE(got.size(), 4u);
    // The mode is left before the rate is set: latch off, full power, then divider 1000 / 100 - 1
    // = 9 and the 42 Hz filter, code 3.
    EXPECT_TRUE(traffic_is(
        {W(kIntPinCfg, {0x80}), W(kPwrMgmt1, {0x00, 0x07}), W(kSmplrtDiv, {9}), W(kConfig, {3})},
        got));
}

// The loaded program fixes the rate its image was given, here 200 Hz. While it runs, both the
// setter and the getter refuse, and the divider stays at 1000 / 200 - 1 = 4.
TEST_F(InvMpuConfig, DmpRunningFreezesTheSampleRate) {
    init();
    // Nineteen values for twenty bytes: the last one is zero.
    const uint8_t image[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
    ASSERT_EQ(mpu_load_firmware(sizeof image, image, 0x0400, 200), 0);
    ASSERT_EQ(mpu_set_dmp_state(1), 0);
    clear();
    // A value no rate would have, to show that the refused getter leaves its output alone.
    u16 rate = 0xABCD;
    EXPECT_EQ(mpu_set_sample_rate(100), -1);
    EXPECT_EQ(mpu_get_sample_rate(&rate), -1);
    EXPECT_EQ(rate, 0xABCD);
    EXPECT_TRUE(xfers().empty());
    EXPECT_EQ(reg(kSmplrtDiv), 4);
}

TEST_F(InvMpuConfig, CompassStubsFailAndTheTimeHookWritesNothing) {
    init();
    // The outputs hold recognisable values, so each check can tell a failed call that left them
    // alone from one that stored something.
    s16 data[3] = {7, 8, 9};
    u32 ts = 0xDEADBEEF;
    u16 v = 0x1234;
    EXPECT_EQ(mpu_get_compass_reg(data, &ts), -1);
    EXPECT_EQ(data[0], 7);
    EXPECT_EQ(ts, 0xDEADBEEFu);
    EXPECT_EQ(mpu_get_compass_fsr(&v), -1);
    EXPECT_EQ(v, 0x1234);
    EXPECT_EQ(mpu_get_compass_sample_rate(&v), -1);
    // This getter fails too but stores 0 first, unlike the range getter above, which left 0x1234
    // in place.
    EXPECT_EQ(v, 0);
    EXPECT_EQ(mpu_set_compass_sample_rate(100), -1);
    EXPECT_TRUE(xfers().empty());

    // The hook accepts a pointer, null included, and stores nothing. The sensor reads below
    // succeed with a timestamp argument, and that timestamp still holds its old value afterwards.
    myget_ms(&ts);
    myget_ms(nullptr);
    EXPECT_EQ(ts, 0xDEADBEEFu);
    EXPECT_EQ(mpu_get_gyro_reg(data, &ts), 0);
    s32 t;
    EXPECT_EQ(mpu_get_temperature(&t, &ts), 0);
    EXPECT_EQ(ts, 0xDEADBEEFu);
}

}  // namespace
}  // namespace vardo::test
