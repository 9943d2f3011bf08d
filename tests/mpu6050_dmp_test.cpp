// The motion processor as the firmware sets it up: its memory written with the driver's byte
// patterns, its packets read back from what it appends to the FIFO.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "sim/mpu6050/dmp.h"

namespace vardo::test {
namespace {

namespace mpu = sim::mpu;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t kMs = 72'000;  // core ticks
constexpr double kPi = std::numbers::pi;

// Memory keys (addresses in the processor's memory).
constexpr uint16_t kD_0_104 = 0x068, kD_0_22 = 0x216, kD_ACCEL_BIAS = 0x294;
constexpr uint16_t kSTEPCTR = 0x360, kTIMECTR = 0x3C4, kEXT_GYRO_BIAS_X = 0x3D0;
constexpr uint16_t kFCFG_1 = 0x426, kFCFG_2 = 0x42A, kFCFG_7 = 0x431, kFCFG_3 = 0x440;
constexpr uint16_t kCFG_MOTION_BIAS = 0x4B8, kCFG_ANDROID_ORIENT_INT = 0x73D, kCFG_20 = 0x8B0;
constexpr uint16_t kCFG_FIFO_ON_EVENT = 0xA82, kCFG_LP_QUAT = 0xA98, kCFG_8 = 0xA9E;
constexpr uint16_t kCFG_GYRO_RAW_DATA = 0xAA2, kCFG_15 = 0xAA7, kCFG_27 = 0xAB6;

const Bytes kContinuous{0xD8, 0xB1, 0xB9, 0xF3, 0x8B, 0xA3, 0x91, 0xB6, 0x09, 0xB4, 0xD9};
const Bytes kGesture{0xDA, 0xB1, 0xB9, 0xF3, 0x8B, 0xA3, 0x91, 0xB6, 0xDA, 0xB4, 0xDA};

// Feature bits of the driver.
constexpr uint16_t kTap = 0x001, kOrient = 0x002, kLpQuat = 0x004, k6xQuat = 0x010,
                   kGyroCal = 0x020, kRawAccel = 0x040, kRawGyro = 0x080, kCalGyro = 0x100;

// The chip around the processor: memory, program start, an event queue, a FIFO that drops its
// oldest bytes past 1024, and a sensor core whose samples are the true motion in counts
// (+-2000 dps, +-2 g) plus a gyro offset.
class FakeChip : public mpu::DmpHost {
  public:
    uint64_t now() const override { return t_; }
    uint64_t schedule(uint64_t at, std::function<void()> fn) override {
        events_[++next_id_] = {at, std::move(fn)};
        return next_id_;
    }
    void cancel(uint64_t id) override { events_.erase(id); }
    uint8_t mem(uint16_t addr) const override { return memory.at(addr); }
    void set_mem(uint16_t addr, uint8_t value) override { memory.at(addr) = value; }
    uint16_t program_start() const override { return start; }
    mpu::Motion motion() override { return source(t_); }
    void latest_sample(int16_t accel[3], int16_t gyro[3]) override {
        mpu::Motion m = source(t_);
        for (int i = 0; i < 3; ++i) {
            accel[i] = counts(m.accel_g[i] * 16384);
            gyro[i] = counts(m.gyro_dps[i] * 16.4 + gyro_offset[i]);
        }
    }
    void fifo_write(const uint8_t* b, size_t n) override {
        writes.emplace_back(b, b + n);
        fifo.insert(fifo.end(), b, b + n);
        if (fifo.size() > 1024) {
            fifo.erase(fifo.begin(), fifo.end() - 1024);
            overflowed = true;
        }
    }
    static int16_t counts(double v) {
        return static_cast<int16_t>(std::lround(std::clamp(v, -32768.0, 32767.0)));
    }
    void raise_dmp_interrupt() override { interrupts.push_back(t_); }

    void run_for(uint64_t ticks) {
        const uint64_t end = t_ + ticks;
        for (;;) {
            auto next = std::min_element(events_.begin(), events_.end(), [](auto& a, auto& b) {
                return a.second.first < b.second.first;
            });
            if (next == events_.end() || next->second.first > end) break;
            t_ = next->second.first;
            auto fn = std::move(next->second.second);
            events_.erase(next);
            fn();
        }
        t_ = end;
    }
    void clear_output() {
        writes.clear();
        fifo.clear();
        interrupts.clear();
        overflowed = false;
    }

    std::array<uint8_t, 4096> memory{};
    uint16_t start = 0;
    std::function<mpu::Motion(uint64_t)> source = [](uint64_t) { return mpu::Motion{}; };
    int gyro_offset[3] = {0, 0, 0};
    std::vector<Bytes> writes;
    Bytes fifo;
    bool overflowed = false;
    std::vector<uint64_t> interrupts;

  private:
    uint64_t t_ = 0;
    uint64_t next_id_ = 0;
    std::map<uint64_t, std::pair<uint64_t, std::function<void()>>> events_;
};

// What the firmware's DMP driver writes into the processor's memory.
struct Driver {
    FakeChip& chip;

    void write(uint16_t addr, const Bytes& b) {
        std::copy(b.begin(), b.end(), chip.memory.begin() + addr);
    }
    static Bytes be32(int32_t v) {
        auto u = static_cast<uint32_t>(v);
        return {uint8_t(u >> 24), uint8_t(u >> 16), uint8_t(u >> 8), uint8_t(u)};
    }

    // A stand-in image: filler, with the continuous pattern, the scale factor, and zeros at
    // the counters, the rate divider and the biases.
    void load_image() {
        for (int i = 0; i < 3062; ++i) chip.memory[i] = static_cast<uint8_t>(0x11 + i * 37);
        write(kCFG_FIFO_ON_EVENT, kContinuous);
        write(kD_0_104, {0x02, 0xCA, 0xE3, 0x09});
        write(kD_0_22, {0, 0});
        write(kD_ACCEL_BIAS, Bytes(12, 0));
        write(kEXT_GYRO_BIAS_X, Bytes(12, 0));
        write(kSTEPCTR, Bytes(4, 0));
        write(kTIMECTR, Bytes(4, 0));
        chip.start = 0x0400;
    }

    void set_orientation(uint16_t orient) {
        const uint8_t gyro_axes[] = {0x4C, 0xCD, 0x6C}, accel_axes[] = {0x0C, 0xC9, 0x2C};
        Bytes ga(3), aa(3), gs{0x36, 0x56, 0x76}, as{0x26, 0x46, 0x66};
        for (int r = 0; r < 3; ++r) {
            int f = (orient >> (3 * r)) & 7;
            ga[r] = gyro_axes[f & 3];
            aa[r] = accel_axes[f & 3];
            if (f & 4) {
                gs[r] |= 1;
                as[r] |= 1;
            }
        }
        write(kFCFG_1, ga);
        write(kFCFG_2, aa);
        write(kFCFG_3, gs);
        write(kFCFG_7, as);
    }

    void enable_feature(uint16_t mask) {
        const bool gyro = mask & (kRawGyro | kCalGyro);
        write(kD_0_104, {0x02, 0xCA, 0xE3, 0x09});
        Bytes cfg15(10, 0xA3);
        if (mask & kRawAccel) std::copy_n(Bytes{0xC0, 0xC8, 0xC2}.begin(), 3, cfg15.begin() + 1);
        if (gyro) std::copy_n(Bytes{0xC4, 0xCC, 0xC6}.begin(), 3, cfg15.begin() + 4);
        write(kCFG_15, cfg15);
        write(kCFG_27, {uint8_t(mask & (kTap | kOrient) ? 0x20 : 0xD8)});
        write(kCFG_MOTION_BIAS, mask & kGyroCal
                                    ? Bytes{0xB8, 0xAA, 0xB3, 0x8D, 0xB4, 0x98, 0x0D, 0x35, 0x5D}
                                    : Bytes{0xB8, 0xAA, 0xAA, 0xAA, 0xB0, 0x88, 0xC3, 0xC5, 0xC7});
        if (gyro)
            write(kCFG_GYRO_RAW_DATA,
                  mask & kCalGyro ? Bytes{0xB2, 0x8B, 0xB6, 0x9B} : Bytes{0xB0, 0x80, 0xB4, 0x90});
        if (mask & kTap) {
            write(kCFG_20, {0xF8});
            for (uint16_t a : {0x1D4, 0x1D8, 0x1DC}) write(a, {0x50, 0x00});  // 250 mg/ms at 2 g
            for (uint16_t a : {0x124, 0x128, 0x12C}) write(a, {0x3C, 0x00});
            write(0x148, {0x3F});        // all axes
            write(0x14F, {0x00});        // one tap
            write(0x1DE, {0x00, 0x14});  // 100 ms
            write(0x1DA, {0x00, 0x64});  // 500 ms
            write(0x15C, {0x00, 0x8E, 0xF9, 0x90});
            write(0x15A, {0x00, 0x08});
            write(0x158, {0x00, 0x02});
        } else {
            write(kCFG_20, {0xD8});
        }
        write(kCFG_ANDROID_ORIENT_INT, {uint8_t(mask & kOrient ? 0xD9 : 0xD8)});
        write(kCFG_LP_QUAT, mask & kLpQuat ? Bytes{0xC0, 0xC2, 0xC4, 0xC6} : Bytes(4, 0x8B));
        write(kCFG_8, mask & k6xQuat ? Bytes{0x20, 0x28, 0x30, 0x38} : Bytes(4, 0xA3));
    }

    void set_fifo_rate(uint16_t rate) {
        uint16_t div = 200 / rate - 1;
        write(kD_0_22, {uint8_t(div >> 8), uint8_t(div)});
    }

    // Biases in counts << 16 along the chip's axes, rotated and scaled as the driver does.
    static std::array<int32_t, 3> body(uint16_t orient, const std::array<int32_t, 3>& chip) {
        std::array<int32_t, 3> b{};
        for (int r = 0; r < 3; ++r) {
            int f = (orient >> (3 * r)) & 7;
            b[r] = (f & 4) ? -chip[f & 3] : chip[f & 3];
        }
        return b;
    }
    void set_gyro_bias(uint16_t orient, const std::array<int32_t, 3>& chip_bias) {
        auto b = body(orient, chip_bias);
        for (int r = 0; r < 3; ++r)
            write(kEXT_GYRO_BIAS_X + 4 * r,
                  be32(static_cast<int32_t>((int64_t(b[r]) * 46850825) >> 30)));
    }
    void set_accel_bias(uint16_t orient, const std::array<int32_t, 3>& chip_bias) {
        auto b = body(orient, chip_bias);
        for (int r = 0; r < 3; ++r)
            write(kD_ACCEL_BIAS + 4 * r, be32(static_cast<int32_t>((int64_t(b[r]) << 29) >> 30)));
    }

    // The bring-up's set-up: image, the board's orientation, 0x173 at 200 Hz.
    void bring_up(uint16_t orient = 0xAC, uint16_t mask = 0x173, uint16_t rate = 200) {
        load_image();
        set_orientation(orient);
        enable_feature(mask);
        set_fifo_rate(rate);
    }
};

// A still chip at an attitude (w, x, y, z; chip vectors into the world): gravity read along
// the chip's axes.
mpu::Motion still_at(const std::array<double, 4>& q) {
    mpu::Motion m;
    double n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    for (int i = 0; i < 4; ++i) m.quat[i] = q[i] / n;
    const double w = m.quat[0], x = m.quat[1], y = m.quat[2], z = m.quat[3];
    // Third row of the rotation matrix: world z in chip axes.
    m.accel_g[0] = 2 * (x * z - w * y);
    m.accel_g[1] = 2 * (y * z + w * x);
    m.accel_g[2] = 1 - 2 * (x * x + y * y);
    for (double& g : m.gyro_dps) g = 0;
    return m;
}

std::array<double, 4> axis_angle(double ax, double ay, double az, double deg) {
    double n = std::sqrt(ax * ax + ay * ay + az * az), h = deg * kPi / 360;
    return {std::cos(h), ax / n * std::sin(h), ay / n * std::sin(h), az / n * std::sin(h)};
}

int32_t word32(const Bytes& p, size_t at) {
    return static_cast<int32_t>(uint32_t(p[at]) << 24 | uint32_t(p[at + 1]) << 16 |
                                uint32_t(p[at + 2]) << 8 | p[at + 3]);
}
int16_t word16(const Bytes& p, size_t at) {
    return static_cast<int16_t>(p[at] << 8 | p[at + 1]);
}

std::array<double, 4> quat_of(const Bytes& p) {
    std::array<double, 4> q;
    for (int i = 0; i < 4; ++i) q[i] = word32(p, 4 * i) / 1073741824.0;
    return q;
}

// The decoder's unit-length check: top halves squared, summed, within the bounds.
bool passes_unit_check(const Bytes& p) {
    int64_t sum = 0;
    for (int i = 0; i < 4; ++i) {
        int64_t h = word32(p, 4 * i) >> 16;
        sum += h * h;
    }
    return sum >= 0x0F000000 && sum <= 0x11000000;
}

// Rotates v by q.
std::array<double, 3> rotate(const std::array<double, 4>& q, const std::array<double, 3>& v) {
    const double w = q[0], x = q[1], y = q[2], z = q[3];
    return {
        (1 - 2 * (y * y + z * z)) * v[0] + 2 * (x * y - w * z) * v[1] + 2 * (x * z + w * y) * v[2],
        2 * (x * y + w * z) * v[0] + (1 - 2 * (x * x + z * z)) * v[1] + 2 * (y * z - w * x) * v[2],
        2 * (x * z - w * y) * v[0] + 2 * (y * z + w * x) * v[1] + (1 - 2 * (x * x + y * y)) * v[2]};
}

double angle_deg(const std::array<double, 3>& a, const std::array<double, 3>& b) {
    double d = a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
    return std::acos(std::clamp(d, -1.0, 1.0)) * 180 / kPi;
}

bool logged(const mpu::Dmp& dmp, const std::string& what) {
    return std::any_of(dmp.log().begin(), dmp.log().end(),
                       [&](const std::string& s) { return s.find(what) != std::string::npos; });
}

class DmpModelTest : public ::testing::Test {
  protected:
    FakeChip chip;
    Driver fw{chip};
    mpu::Dmp dmp{chip};

    void start() { dmp.set_enabled(true); }
};

// ---- running and rate ----------------------------------------------------------------------

TEST_F(DmpModelTest, PacketsAtTwoHundredHertzOverTheDividerWithAnInterruptEach) {
    struct Case {
        uint16_t rate;
        size_t per_second;
    };
    for (Case c : {Case{200, 200}, Case{100, 100}, Case{150, 200}, Case{40, 40}, Case{1, 1}}) {
        SCOPED_TRACE(c.rate);
        FakeChip chip;
        Driver fw{chip};
        mpu::Dmp dmp{chip};
        fw.bring_up(0xAC, 0x173, c.rate);
        dmp.set_enabled(true);
        EXPECT_TRUE(dmp.running());
        chip.run_for(1000 * kMs + 1);
        EXPECT_EQ(chip.writes.size(), c.per_second);
        EXPECT_EQ(chip.interrupts.size(), c.per_second);
        for (const Bytes& w : chip.writes) EXPECT_EQ(w.size(), 32u);
        if (chip.interrupts.size() >= 2) {
            EXPECT_EQ(chip.interrupts[1] - chip.interrupts[0], 360'000 * (200 / c.rate));
        }
    }
}

TEST_F(DmpModelTest, NothingWithoutProgramStartOrEnable) {
    struct Case {
        const char* what;
        bool image;
        uint16_t start;
        bool enable;
    };
    for (Case c :
         {Case{"no image", false, 0x0400, true}, Case{"start 0", true, 0x0000, true},
          Case{"start 0x0500", true, 0x0500, true}, Case{"not enabled", true, 0x0400, false}}) {
        SCOPED_TRACE(c.what);
        FakeChip chip;
        Driver fw{chip};
        mpu::Dmp dmp{chip};
        if (c.image) fw.bring_up();
        chip.start = c.start;
        dmp.set_enabled(c.enable);
        chip.run_for(100 * kMs);
        EXPECT_FALSE(dmp.running());
        EXPECT_TRUE(chip.writes.empty());
        EXPECT_TRUE(chip.interrupts.empty());
        if (c.enable) {
            EXPECT_FALSE(dmp.log().empty());
        }
    }
}

TEST_F(DmpModelTest, DisableStopsAndResetRestartsTheSampleClock) {
    fw.bring_up();
    start();
    chip.run_for(50 * kMs + 1);
    EXPECT_EQ(chip.writes.size(), 10u);
    dmp.set_enabled(false);
    chip.run_for(50 * kMs);
    EXPECT_EQ(chip.writes.size(), 10u);
    // A reset while running: the next packet comes one full period after it.
    dmp.set_enabled(true);
    chip.run_for(2 * kMs);
    chip.clear_output();
    const uint64_t t0 = chip.now();
    dmp.reset();
    chip.run_for(10 * kMs);
    ASSERT_EQ(chip.interrupts.size(), 2u);
    EXPECT_EQ(chip.interrupts[0] - t0, 5 * kMs);
}

// ---- interrupt modes -----------------------------------------------------------------------

TEST_F(DmpModelTest, GestureModeSignalsOnlyGestures) {
    fw.bring_up();
    fw.write(kCFG_FIFO_ON_EVENT, kGesture);
    start();
    chip.run_for(500 * kMs);
    EXPECT_TRUE(chip.writes.empty());
    EXPECT_TRUE(chip.interrupts.empty());
    // A knock from above: the acceleration drops along z for one sample.
    const uint64_t knock = chip.now() + 2 * kMs;
    chip.source = [knock](uint64_t t) {
        mpu::Motion m;
        if (t >= knock && t < knock + 5 * kMs) m.accel_g[2] = -0.5;
        return m;
    };
    chip.run_for(1000 * kMs);
    ASSERT_EQ(chip.writes.size(), 1u);
    ASSERT_EQ(chip.interrupts.size(), 1u);
    const Bytes& p = chip.writes[0];
    EXPECT_EQ(p[29], 0x01);           // tap
    EXPECT_EQ(p[31] & 0x3F, 6 << 3);  // z down, one tap
}

// ---- quaternion ----------------------------------------------------------------------------

TEST_F(DmpModelTest, QuaternionIsTheAttitudeInTheConfiguredFrame) {
    struct Case {
        uint16_t orient;
        int axis[3];  // body axis r = sign * chip axis
        int sign[3];
    };
    const Case cases[] = {
        {0xAC, {0, 1, 2}, {-1, -1, 1}},  // the board: half turn about z
        {0x88, {0, 1, 2}, {1, 1, 1}},    // identity
        {0x35, {1, 2, 0}, {-1, -1, 1}},  // body x = -chip y, y = -chip z, z = chip x
    };
    const std::array<double, 4> attitudes[] = {
        {1, 0, 0, 0}, axis_angle(0, 1, 0, 20), axis_angle(1, 0, 0, -35), axis_angle(1, 2, 3, 70)};
    for (const Case& c : cases) {
        for (const auto& att : attitudes) {
            SCOPED_TRACE(::testing::Message()
                         << "orient 0x" << std::hex << c.orient << " q " << att[0] << " " << att[1]
                         << " " << att[2] << " " << att[3]);
            FakeChip chip;
            Driver fw{chip};
            mpu::Dmp dmp{chip};
            fw.bring_up(c.orient);
            chip.source = [att](uint64_t) { return still_at(att); };
            dmp.set_enabled(true);
            chip.run_for(500 * kMs + 1);
            ASSERT_FALSE(chip.writes.empty());
            const Bytes& p = chip.writes.back();
            EXPECT_TRUE(passes_unit_check(p));
            auto q = quat_of(p);
            // Each body axis, put into the world by the packet's quaternion, lies where the
            // chip's attitude puts the chip axis it is made of.
            for (int r = 0; r < 3; ++r) {
                std::array<double, 3> body{}, chip_axis{};
                body[r] = 1;
                chip_axis[c.axis[r]] = c.sign[r];
                EXPECT_LT(angle_deg(rotate(q, body), rotate(att, chip_axis)), 0.5) << "axis " << r;
            }
        }
    }
}

TEST_F(DmpModelTest, ThreeAxisQuaternionDriftsSixAxisHoldsTheTilt) {
    // The sensor's gyro reads 1 dps about its x axis while it lies still and level.
    struct Case {
        uint16_t mask;
        bool tilt_drifts;
    };
    const uint16_t base = 0x173 & ~(k6xQuat | kGyroCal);
    for (Case c : {Case{uint16_t(base | kLpQuat), true}, Case{uint16_t(base | k6xQuat), false}}) {
        SCOPED_TRACE(c.mask);
        FakeChip chip;
        Driver fw{chip};
        mpu::Dmp dmp{chip};
        fw.bring_up(0x88, c.mask);
        chip.gyro_offset[0] = 16;  // about 1 dps
        dmp.set_enabled(true);
        chip.run_for(10'000 * kMs);
        ASSERT_FALSE(chip.writes.empty());
        auto q = quat_of(chip.writes.back());
        double tilt = angle_deg(rotate(q, {0, 0, 1}), {0, 0, 1});
        if (c.tilt_drifts) {
            EXPECT_GT(tilt, 8.0);
        } else {
            EXPECT_LT(tilt, 3.0);
        }
    }
}

TEST_F(DmpModelTest, BothQuaternionsMakeOneBlockNeitherMakesNone) {
    struct Case {
        uint16_t mask;
        size_t length;
    };
    for (Case c : {Case{k6xQuat | kLpQuat | kRawAccel, 22}, Case{kRawAccel, 6}}) {
        FakeChip chip;
        Driver fw{chip};
        mpu::Dmp dmp{chip};
        fw.bring_up(0x88, c.mask);
        chip.source = [](uint64_t) { return still_at({1, 0, 0, 0}); };
        dmp.set_enabled(true);
        chip.run_for(20 * kMs);
        ASSERT_FALSE(chip.writes.empty());
        EXPECT_EQ(chip.writes[0].size(), c.length);
        // Accel block right after the quaternion (if any): 1 g on z.
        EXPECT_EQ(word16(chip.writes[0], c.length - 2), 16384);
    }
}

TEST_F(DmpModelTest, IntegrationScaleComesFromItsKey) {
    // A quarter turn about z in one second; with half the scale factor the estimate turns half.
    struct Case {
        Bytes scale;
        double yaw_error;
    };
    for (const Case& c : {Case{{0x02, 0xCA, 0xE3, 0x09}, 0}, Case{{0x01, 0x65, 0x71, 0x84}, 45}}) {
        FakeChip chip;
        Driver fw{chip};
        mpu::Dmp dmp{chip};
        fw.bring_up(0x88, k6xQuat);
        fw.write(kD_0_104, c.scale);
        chip.source = [](uint64_t t) {
            double s = std::min(double(t) / 72e6, 1.0);
            mpu::Motion m = still_at(axis_angle(0, 0, 1, 90 * s));
            m.gyro_dps[2] = double(t) / 72e6 < 1.0 ? 90 : 0;
            return m;
        };
        dmp.set_enabled(true);
        chip.run_for(1200 * kMs);
        auto q = quat_of(chip.writes.back());
        EXPECT_NEAR(angle_deg(rotate(q, {1, 0, 0}), {0, 1, 0}), c.yaw_error, 1.5);
    }
}

// ---- sensor blocks -------------------------------------------------------------------------

TEST_F(DmpModelTest, SensorBlocksPerTheirKeysInTheConfiguredFrame) {
    // The chip reads +0.5 g x, -0.25 g y, +1 g z, and turns at 10, 20, -30 dps.
    chip.source = [](uint64_t) {
        mpu::Motion m;
        m.accel_g[0] = 0.5;
        m.accel_g[1] = -0.25;
        m.accel_g[2] = 1;
        m.gyro_dps[0] = 10;
        m.gyro_dps[1] = 20;
        m.gyro_dps[2] = -30;
        return m;
    };
    struct Case {
        uint16_t mask;
        std::vector<int16_t> words;  // after the quaternion
    };
    const Case cases[] = {
        // Board orientation: x and y negated.
        {k6xQuat | kRawAccel | kCalGyro, {-8192, 4096, 16384, -164, -328, -492}},
        {k6xQuat | kRawAccel, {-8192, 4096, 16384}},
        {k6xQuat | kRawGyro, {-164, -328, -492}},
        {k6xQuat | kRawGyro | kTap, {-164, -328, -492}},  // plus the gesture word
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mask);
        chip.clear_output();
        fw.bring_up(0xAC, c.mask);
        dmp.set_enabled(true);
        chip.run_for(20 * kMs);
        dmp.set_enabled(false);
        ASSERT_FALSE(chip.writes.empty());
        const Bytes& p = chip.writes.back();
        const size_t gesture = (c.mask & (kTap | kOrient)) ? 4 : 0;
        ASSERT_EQ(p.size(), 16 + 2 * c.words.size() + gesture);
        for (size_t i = 0; i < c.words.size(); ++i) EXPECT_EQ(word16(p, 16 + 2 * i), c.words[i]);
    }
}

TEST_F(DmpModelTest, BiasesSubtractedFromCalibratedGyroAndAccel) {
    // Chip reads 0 dps with a gyro offset of 40, -20, 8 counts, and 1 g on z.
    chip.gyro_offset[0] = 40;
    chip.gyro_offset[1] = -20;
    chip.gyro_offset[2] = 8;
    struct Case {
        uint16_t gyro_feature;
        std::array<int16_t, 3> gyro;  // body frame (x, y negated)
    };
    for (Case c : {Case{kCalGyro, {0, 0, 0}}, Case{kRawGyro, {-40, 20, 8}}}) {
        SCOPED_TRACE(c.gyro_feature);
        chip.clear_output();
        fw.bring_up(0xAC, k6xQuat | kRawAccel | c.gyro_feature);
        fw.set_gyro_bias(0xAC, {40 << 16, -20 << 16, 8 << 16});
        fw.set_accel_bias(0xAC, {100 << 16, -50 << 16, 200 << 16});
        dmp.set_enabled(true);
        chip.run_for(10 * kMs);
        dmp.set_enabled(false);
        ASSERT_FALSE(chip.writes.empty());
        const Bytes& p = chip.writes.back();
        EXPECT_EQ(word16(p, 16), 100);    // 0 - (-100)
        EXPECT_EQ(word16(p, 18), -50);    // 0 - 50
        EXPECT_EQ(word16(p, 20), 16184);  // 16384 - 200
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(word16(p, 22 + 2 * i), c.gyro[i], 1) << i;
    }
}

TEST_F(DmpModelTest, GyroCalibrationLearnsTheOffsetWhileStill) {
    struct Case {
        uint16_t mask;
        int16_t after;  // calibrated gyro x after ten still seconds
    };
    for (Case c : {Case{0x173, 0}, Case{0x173 & ~kGyroCal, 30}}) {
        SCOPED_TRACE(c.mask);
        FakeChip chip;
        Driver fw{chip};
        mpu::Dmp dmp{chip};
        fw.bring_up(0x88, c.mask);
        chip.gyro_offset[0] = 30;
        dmp.set_enabled(true);
        chip.run_for(10'000 * kMs);
        EXPECT_NEAR(word16(chip.writes.back(), 22), c.after, 1);
    }
}

// ---- the fusion's errors and the ideal sensor -----------------------------------------------

// Pitch of a packet's quaternion as the firmware computes it (about body y), degrees.
double pitch_deg(const Bytes& p) {
    auto q = quat_of(p);
    return std::asin(std::clamp(2 * (q[0] * q[2] - q[1] * q[3]), -1.0, 1.0)) * 180 / kPi;
}

// Ideal: each packet holds the motion at the sample it was built from (the interrupt marks
// it), quantised: Q30 quaternion, counts at +-2 g and +-2000 dps; the sensor core's offset,
// the biases in memory and the calibration play no part.
TEST_F(DmpModelTest, IdealPacketIsTheMotionAtItsSampleQuantised) {
    auto motion = [](uint64_t t) {
        const double s = double(t) / 72e6;
        mpu::Motion m;
        auto q = axis_angle(1, 2, 3, 20 + 30 * s);  // turning at 30 dps about (1, 2, 3)
        for (int i = 0; i < 4; ++i) m.quat[i] = q[i];
        const double n = std::sqrt(14.0);
        for (int i = 0; i < 3; ++i) m.gyro_dps[i] = 30 * (i + 1) / n;
        m.accel_g[0] = 0.3 * std::sin(7 * s);
        m.accel_g[1] = -0.2;
        m.accel_g[2] = 0.95;
        return m;
    };
    chip.source = motion;
    chip.gyro_offset[0] = 40;
    fw.bring_up(0x88);  // body axes = chip axes
    fw.set_gyro_bias(0x88, {12 << 16, 0, 0});
    fw.set_accel_bias(0x88, {100 << 16, 0, 0});
    mpu::FusionModel f;
    f.ideal = true;
    dmp.set_fusion(f);
    dmp.set_enabled(true);
    chip.run_for(300 * kMs);
    ASSERT_EQ(chip.writes.size(), chip.interrupts.size());
    ASSERT_GT(chip.writes.size(), 50u);
    for (size_t k = 0; k < chip.writes.size(); ++k) {
        SCOPED_TRACE(k);
        const Bytes& p = chip.writes[k];
        const mpu::Motion m = motion(chip.interrupts[k]);
        const double sign = word32(p, 0) < 0 ? -1 : 1;  // q and -q are one attitude
        for (int i = 0; i < 4; ++i)
            EXPECT_NEAR(word32(p, 4 * i), sign * m.quat[i] * 1073741824.0, 1) << "q" << i;
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(word16(p, 16 + 2 * i), std::lround(m.accel_g[i] * 16384)) << "accel " << i;
            EXPECT_EQ(word16(p, 22 + 2 * i), std::lround(m.gyro_dps[i] * 16.4)) << "gyro " << i;
        }
        if (HasFailure()) break;
    }
}

// The modelled fusion of a still, level chip, per seed: a static tilt offset (1 sigma
// tilt_spread_deg) and a residual rate error (uniform +-rate_error_dps) that the pull
// towards the accelerometer holds at rate / gain. Their scatter over seeds follows the
// parameters; with both 0 every seed reads level.
TEST_F(DmpModelTest, SeededOffsetsScatterAsTheirParametersSay) {
    struct Case {
        double rate_error_dps, tilt_spread_deg;
        double low, high;  // standard deviation of the pitch over seeds, degrees
    };
    const Case cases[] = {
        {0, 0, 0, 0.001},
        {0, 1, 0.6, 1.4},      // 1 sigma
        {0.5, 0, 0.35, 0.85},  // +-1 deg uniform: 0.58 sigma
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.rate_error_dps << " " << c.tilt_spread_deg);
        double sum = 0, sum2 = 0;
        const int seeds = 24;
        for (int seed = 1; seed <= seeds; ++seed) {
            FakeChip chip;
            Driver fw{chip};
            mpu::Dmp dmp{chip};
            dmp.set_seed(static_cast<uint64_t>(seed));
            mpu::FusionModel f;
            f.rate_error_dps = c.rate_error_dps;
            f.tilt_spread_deg = c.tilt_spread_deg;
            f.quat_noise_deg = 0;
            dmp.set_fusion(f);
            fw.bring_up(0x88);
            dmp.set_enabled(true);
            chip.run_for(12'000 * kMs);
            const double p = pitch_deg(chip.writes.back());
            sum += p;
            sum2 += p * p;
        }
        const double sd = std::sqrt(sum2 / seeds - (sum / seeds) * (sum / seeds));
        EXPECT_GE(sd, c.low);
        EXPECT_LT(sd, c.high);
    }
}

// Level and still, but accelerating forward at 0.3 g for half a second: the accelerometer
// pulls the tilt off, the more so with a larger gain; once the acceleration ends a larger
// gain brings it back sooner.
TEST_F(DmpModelTest, LargerGainFollowsAccelerationMoreAndRecoversSooner) {
    struct Outcome {
        double off_at_end = 0;  // degrees, when the acceleration ends
        double recovered = 0;   // seconds after that until within 0.05 degrees
    };
    auto run = [](double gain) {
        FakeChip chip;
        Driver fw{chip};
        mpu::Dmp dmp{chip};
        mpu::FusionModel f;
        f.accel_gain = gain;
        f.rate_error_dps = f.tilt_spread_deg = f.quat_noise_deg = 0;
        dmp.set_fusion(f);
        fw.bring_up(0x88);
        chip.source = [](uint64_t t) {
            mpu::Motion m;
            if (t >= 1000 * kMs && t < 1500 * kMs) m.accel_g[0] = 0.3;
            return m;
        };
        dmp.set_enabled(true);
        chip.run_for(1500 * kMs);
        Outcome o;
        o.off_at_end = std::fabs(pitch_deg(chip.writes.back()));
        chip.clear_output();
        chip.run_for(10'000 * kMs);
        for (size_t k = chip.writes.size(); k-- > 0;)
            if (std::fabs(pitch_deg(chip.writes[k])) > 0.05) {
                o.recovered = double(k + 1) / 200;
                break;
            }
        return o;
    };
    const Outcome slow = run(0.5), fast = run(2);
    EXPECT_GT(slow.off_at_end, 1.0);
    EXPECT_GT(fast.off_at_end, 1.5 * slow.off_at_end);
    EXPECT_GT(slow.recovered, 2.0);
    EXPECT_LT(fast.recovered, slow.recovered / 2);
}

// ---- unknown patterns ----------------------------------------------------------------------

TEST_F(DmpModelTest, UnknownPatternLeavesTheFeatureOffAndIsLogged) {
    struct Case {
        uint16_t key;
        Bytes bytes;
        const char* name;
        size_t length;  // packet length with mask 0x173 and that key spoiled
    };
    const Case cases[] = {
        {kCFG_8, {0x20, 0x28, 0x30, 0x39}, "CFG_8", 16},
        {kCFG_15 + 1, {0xC0, 0xC8, 0xC3}, "CFG_15", 26},
        {kCFG_27, {0x21}, "CFG_27", 28},
        {kCFG_FIFO_ON_EVENT + 8, {0x0A}, "CFG_FIFO_ON_EVENT", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeChip chip;
        Driver fw{chip};
        mpu::Dmp dmp{chip};
        fw.bring_up();
        fw.write(c.key, c.bytes);
        dmp.set_enabled(true);
        chip.run_for(100 * kMs);
        if (c.length == 0) {
            EXPECT_TRUE(chip.writes.empty());
        } else {
            ASSERT_FALSE(chip.writes.empty());
            EXPECT_EQ(chip.writes[0].size(), c.length);
        }
        EXPECT_TRUE(logged(dmp, c.name));
        // Logged once, not at every sample.
        EXPECT_EQ(dmp.log().size(), 1u);
    }
}

TEST_F(DmpModelTest, UnknownAxisBytesLeaveTheChipAxes) {
    fw.bring_up(0xAC, k6xQuat | kRawAccel);
    fw.write(kFCFG_2, {0x0C, 0xC8, 0x2C});
    chip.source = [](uint64_t) {
        mpu::Motion m;
        m.accel_g[0] = 0.5;
        return m;
    };
    start();
    chip.run_for(10 * kMs);
    ASSERT_FALSE(chip.writes.empty());
    EXPECT_EQ(word16(chip.writes.back(), 16), 8192);  // not negated
    EXPECT_TRUE(logged(dmp, "FCFG_2"));
}

TEST_F(DmpModelTest, MirroredMountingMapsTheSamplesButNotTheQuaternion) {
    // Body x = -chip x, y and z as the chip's: a mirror, which no quaternion can express.
    fw.bring_up(0x8C, k6xQuat | kRawAccel);
    chip.source = [](uint64_t) {
        mpu::Motion m = still_at(axis_angle(0, 0, 1, 30));
        m.accel_g[0] = 0.5;
        return m;
    };
    start();
    chip.run_for(10 * kMs);
    ASSERT_FALSE(chip.writes.empty());
    const Bytes& p = chip.writes.back();
    EXPECT_TRUE(passes_unit_check(p));
    // The quaternion stays in the chip's axes; the accel block is mirrored.
    auto q = quat_of(p);
    EXPECT_LT(angle_deg(rotate(q, {1, 0, 0}), rotate(axis_angle(0, 0, 1, 30), {1, 0, 0})), 0.5);
    EXPECT_EQ(word16(p, 16), -8192);
    EXPECT_TRUE(logged(dmp, "not a rotation"));
}

// ---- gestures and counters -----------------------------------------------------------------

TEST_F(DmpModelTest, TapsAreCountedAndOrientationChangesReported) {
    fw.bring_up();  // board orientation: body x, y are the chip's negated
    // Two knocks 200 ms apart downwards along the chip's x (upwards along body x).
    const uint64_t t0 = 100 * kMs;
    chip.source = [t0](uint64_t t) {
        mpu::Motion m;
        for (uint64_t k : {t0, t0 + 200 * kMs})
            if (t >= k && t < k + 5 * kMs) m.accel_g[0] = -2.0;
        return m;
    };
    start();
    chip.run_for(1500 * kMs);
    std::vector<Bytes> taps;
    for (const Bytes& p : chip.writes)
        if (p[29] & 0x01) taps.push_back(p);
    ASSERT_EQ(taps.size(), 1u);
    EXPECT_EQ(taps[0][31] & 0x3F, (1 << 3) | 1);  // x up, two taps

    // Stood on the chip's -y edge: body +y up, portrait; then on the chip's -x edge: landscape.
    chip.clear_output();
    chip.source = [](uint64_t) { return still_at(axis_angle(1, 0, 0, -90)); };
    chip.run_for(20 * kMs);
    chip.source = [](uint64_t) { return still_at(axis_angle(0, 1, 0, 90)); };
    chip.run_for(20 * kMs);
    std::vector<int> events;
    for (const Bytes& p : chip.writes)
        if (p[29] & 0x08) events.push_back(p[31] >> 6);
    EXPECT_EQ(events, (std::vector<int>{0, 1}));
}

TEST_F(DmpModelTest, PedometerCountsStepsInItsMemory) {
    fw.bring_up();
    fw.write(kSTEPCTR, {0, 0, 0, 5});
    // Walking: the vertical acceleration swings +-0.4 g twice a second for five seconds.
    chip.source = [](uint64_t t) {
        mpu::Motion m;
        double s = double(t) / 72e6;
        if (s < 5) m.accel_g[2] = 1 + 0.4 * std::sin(2 * kPi * 2 * s);
        return m;
    };
    start();
    chip.run_for(10'000 * kMs);
    auto be = [&](uint16_t a) {
        return uint32_t(chip.memory[a]) << 24 | chip.memory[a + 1] << 16 | chip.memory[a + 2] << 8 |
               chip.memory[a + 3];
    };
    EXPECT_NEAR(double(be(kSTEPCTR)), 5 + 10, 1);
    // Walking time in 20 ms units: from the first step to two seconds after the last.
    EXPECT_NEAR(double(be(kTIMECTR)) * 20, 6500, 100);
}

// ---- FIFO and faults -----------------------------------------------------------------------

TEST_F(DmpModelTest, UnreadFifoOverflowsWithWholePackets) {
    fw.bring_up();
    start();
    chip.run_for(200 * kMs);  // 40 packets of 32 bytes: more than 1024
    EXPECT_TRUE(chip.overflowed);
    for (const Bytes& w : chip.writes) EXPECT_EQ(w.size(), 32u);
}

TEST_F(DmpModelTest, PacketFaults) {
    fw.bring_up();
    chip.source = [](uint64_t) { return still_at({1, 0, 0, 0}); };
    start();
    chip.run_for(20 * kMs + 1);
    chip.clear_output();

    // Corrupt: one packet fails the unit check, the next ones pass.
    dmp.set_fault(mpu::DmpFault::Corrupt, true);
    chip.run_for(15 * kMs);
    ASSERT_EQ(chip.writes.size(), 3u);
    EXPECT_FALSE(passes_unit_check(chip.writes[0]));
    EXPECT_TRUE(passes_unit_check(chip.writes[1]));
    EXPECT_TRUE(passes_unit_check(chip.writes[2]));

    // Overflow: the next output floods the FIFO, with one interrupt.
    chip.clear_output();
    dmp.set_fault(mpu::DmpFault::Overflow, true);
    chip.run_for(5 * kMs);
    EXPECT_TRUE(chip.overflowed);
    EXPECT_EQ(chip.interrupts.size(), 1u);
    chip.clear_output();
    chip.run_for(10 * kMs);
    EXPECT_EQ(chip.writes.size(), 2u);

    // Missed: ten packets lost, then the rate comes back.
    chip.clear_output();
    dmp.set_fault(mpu::DmpFault::Missed, true);
    chip.run_for(100 * kMs);
    EXPECT_EQ(chip.writes.size(), 10u);
    EXPECT_EQ(chip.interrupts.size(), 10u);

    // Stall: nothing until cleared.
    chip.clear_output();
    dmp.set_fault(mpu::DmpFault::Stall, true);
    chip.run_for(100 * kMs);
    EXPECT_TRUE(chip.writes.empty());
    EXPECT_TRUE(chip.interrupts.empty());
    dmp.set_fault(mpu::DmpFault::Stall, false);
    chip.run_for(10 * kMs);
    EXPECT_EQ(chip.writes.size(), 2u);
}

TEST_F(DmpModelTest, SameSeedSameBytes) {
    auto run = [](uint64_t seed) {
        FakeChip chip;
        Driver fw{chip};
        mpu::Dmp dmp{chip};
        dmp.set_seed(seed);
        fw.bring_up();
        chip.source = [](uint64_t t) {
            return still_at(axis_angle(0, 1, 0, 10 * std::sin(double(t) / 72e6)));
        };
        dmp.set_enabled(true);
        chip.run_for(300 * kMs);
        return chip.writes;
    };
    EXPECT_EQ(run(7), run(7));
    EXPECT_NE(run(7), run(8));
}

}  // namespace
}  // namespace vardo::test
