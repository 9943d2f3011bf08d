/*
 * Each sample reads the configuration registers afresh, builds acceleration and turn rate in
 * physical units, runs every active axis through a one-pole filter and scales the result to
 * saturated counts. sample() and sample_accel() share do_sample() and differ only in whether the
 * gyro axes are processed. Filter state is kept in g and deg/s, so a range change alters the
 * scaling but not the filter. The primed_ flag separates the first sample after construction or
 * reset() from later ones.
 */
#include "sim/mpu6050/sensor_core.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace vardo::sim::mpu {

namespace {

// Low-pass filter bandwidths by DLPF_CFG (Hz), the register map's CONFIG table: accelerometer,
// gyro. 0 and 7: no filter (the map's 260/256 Hz is then the sensor's own bandwidth, which
// the noise still spans).
constexpr double kAccelBw[8] = {260, 184, 94, 44, 21, 10, 5, 260};
constexpr double kGyroBw[8] = {256, 188, 98, 42, 20, 10, 5, 256};
constexpr double kGyroLsb[4] = {131.0, 65.5, 32.8, 16.4};

// Clamping comes before the cast because converting an out-of-range double to int16_t is
// undefined; 40000 becomes 32767.
int16_t saturate(double v) {
    const double r = std::nearbyint(v);
    return static_cast<int16_t>(std::clamp(r, -32768.0, 32767.0));
}

int16_t s16(uint16_t v) {
    return static_cast<int16_t>(v);
}

}  // namespace

double SensorCore::accel_lsb_per_g() const {
    // Bits 4:3 select the range, and each step halves the sensitivity: 0x10 gives afs 2, so 16384
    // / 4 = 4096 counts per g.
    const int afs = (r_.get(ACCEL_CONFIG) >> 3) & 3;
    return (traits_.accel_half ? 8192.0 : 16384.0) / (1 << afs);
}

double SensorCore::gyro_lsb_per_dps() const {
    return kGyroLsb[(r_.get(GYRO_CONFIG) >> 3) & 3];
}

double SensorCore::factory_response(int axis) const {
    const uint8_t* st = nullptr;
    uint8_t b[4];
    for (int i = 0; i < 4; ++i) b[i] = r_.get(static_cast<uint8_t>(SELF_TEST_X + i));
    st = b;
    if (axis < 3) {
        // The upper three bits of the code sit in the axis's own register and the lower two in the
        // fourth, x highest: 0xA0 with 0x20 gives 5 * 4 + 2 = 22 for x.
        const int code = (st[axis] >> 5) << 2 | ((st[3] >> (4 - 2 * axis)) & 3);
        if (code == 0) return 0.0;
        // Code 1 yields 0.34 g and code 31 yields 0.92 g, with a geometric progression between.
        return 0.34 * std::pow(0.92 / 0.34, (code - 1) / 30.0);
    }
    const int g = axis - 3;
    const int code = st[g] & 0x1F;
    if (code == 0) return 0.0;
    const double ft = 25.0 * std::pow(1.046, code - 1);
    return g == 1 ? -ft : ft;  // the y gyro responds the other way
}

void SensorCore::reset() {
    // Makes the next sample load the filters whole instead of creeping up from zero.
    primed_ = false;
    out_ = Sample{};
    for (int i = 0; i < 3; ++i) accel_f_[i] = gyro_f_[i] = accel_g_[i] = 0;
}

void SensorCore::sample(const Motion& m, double dt) {
    do_sample(m, dt, true);
}

void SensorCore::sample_accel(const Motion& m, double dt) {
    do_sample(m, dt, false);
}

void SensorCore::do_sample(const Motion& m, double dt, bool gyro_on) {
    const uint8_t cfg = r_.get(CONFIG) & 7;
    const uint8_t pwr2 = r_.get(PWR_MGMT_2);
    const uint8_t gcfg = r_.get(GYRO_CONFIG), acfg = r_.get(ACCEL_CONFIG);
    const bool filtered = cfg != 0 && cfg != 7;
    auto step = [&](double bw) {
        // A coefficient of 1 replaces the state with the input.
        if (!filtered || !primed_) return 1.0;
        // Exact decay over dt, so the coefficient stays below 1 for long steps; 44 Hz at 1 ms
        // gives about 0.24.
        return 1.0 - std::exp(-2.0 * std::numbers::pi * bw * dt);
    };
    const double ka = step(kAccelBw[cfg]), kg = step(kGyroBw[cfg]);
    const double a_noise = traits_.accel_noise_g_rthz * std::sqrt(kAccelBw[cfg]);
    const double g_noise = traits_.gyro_noise_dps_rthz * std::sqrt(kGyroBw[cfg]);
    const Factory& f = r_.factory();
    // Advances for accelerometer-only samples too, so gyro drift continues while the gyros are
    // off.
    running_s_ += dt;

    const double a_lsb = accel_lsb_per_g();
    for (int i = 0; i < 3; ++i) {
        if (pwr2 & (0x20 >> i)) continue;  // STBY_XA, YA, ZA
        // Offset registers: 1 LSB = 1/2048 g; the factory values cancel the part's own bias.
        const int reg = s16(r_.get16(static_cast<uint8_t>(XA_OFFS_H + 2 * i)));
        const int fac =
            s16(static_cast<uint16_t>(f.accel_offs[2 * i] << 8 | f.accel_offs[2 * i + 1]));
        double g =
            m.accel_g[i] + traits_.accel_bias_g[i] + (reg - fac) / 2048.0 + a_noise * gauss();
        // Added ahead of the filter, so the self-test response settles at the filter's pace.
        if (acfg & (0x80 >> i)) g += factory_response(i) * traits_.self_test_scale[i];
        accel_f_[i] += ka * (g - accel_f_[i]);
        accel_g_[i] = accel_f_[i];
        out_.accel[i] = saturate(accel_f_[i] * a_lsb);
    }
    if (gyro_on) {
        const double g_lsb = gyro_lsb_per_dps();
        for (int i = 0; i < 3; ++i) {
            if (pwr2 & (0x04 >> i)) continue;  // STBY_XG, YG, ZG
            // User offsets: 1 LSB = 1/32.8 deg/s (the +-1000 deg/s format).
            const int reg = s16(r_.get16(static_cast<uint8_t>(XG_OFFS_USRH + 2 * i)));
            const double zro =
                traits_.gyro_bias_dps[i] + traits_.gyro_drift_dps_per_s[i] * running_s_;
            double w = m.gyro_dps[i] + zro + reg / 32.8 + g_noise * gauss();
            if (gcfg & (0x80 >> i)) w += factory_response(3 + i) * traits_.self_test_scale[3 + i];
            gyro_f_[i] += kg * (w - gyro_f_[i]);
            out_.gyro[i] = saturate(gyro_f_[i] * g_lsb);
        }
    }
    // 25 degC gives -11.53 * 340, rounded to -3920.
    if (!(r_.get(PWR_MGMT_1) & kPwrTempDisable)) out_.temp = saturate((m.temp_c - 36.53) * 340.0);
    primed_ = true;
}

}  // namespace vardo::sim::mpu
