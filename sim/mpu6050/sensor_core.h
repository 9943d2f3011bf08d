// The sensor core of the MPU-6050: turns the motion the chip experiences into the numbers of
// its output registers, as the register map describes the signal path: the low-pass filter
// (CONFIG), the full-scale ranges (GYRO_CONFIG, ACCEL_CONFIG), the self-test actuation, the
// accelerometer offset registers, the gyro offset registers, noise, and the temperature
// sensor (raw = (T - 36.53 degC) * 340). It does not keep time: the chip calls sample() on
// its sample clock.
//
// Where its numbers come from (README: "The simulated sensor: what it assumes"):
//   datasheet  sensitivities (131/65.5/32.8/16.4 LSB per deg/s, 16384/8192/4096/2048 LSB
//              per g), noise densities (0.005 deg/s/rtHz, 400 ug/rtHz), the zero-rate
//              output's range (+-20 deg/s) and the accelerometer's zero-g range (+-50 mg X/Y,
//              +-80 mg Z), the temperature formula;
//   register map  the low-pass filter's bandwidths by DLPF_CFG, the self-test formulas;
//   assumed    the filter is one first-order pole at the listed bandwidth (the register map
//              gives bandwidth and delay, not the order); white noise over that bandwidth;
//              offset-register units (1/2048 g, 1/32.8 deg/s: the register map does not list
//              these registers); no scale-factor error or cross-axis sensitivity; a part's
//              zero-rate and zero-g outputs are 0 unless PartTraits says otherwise.
#pragma once

#include <cstdint>
#include <random>

#include "sim/mpu6050/motion.h"
#include "sim/mpu6050/registers.h"

namespace vardo::sim::mpu {

// One sample in output-register counts (big-endian order already undone).
struct Sample {
    int16_t accel[3] = {0, 0, 0};
    int16_t temp = 0;
    int16_t gyro[3] = {0, 0, 0};
};

// What makes one part differ from another (all in the chip's axes).
struct PartTraits {
    // Half-sensitivity accelerometer: half the counts per g at every range.
    bool accel_half = false;
    // Zero-rate output of the gyros, degrees per second (datasheet: within +-20 at 25 degC),
    // and how fast it changes while the part runs (deg/s per second; the datasheet bounds its
    // change over temperature, +-20 deg/s from -40 to 85 degC, but gives no rate in time).
    double gyro_bias_dps[3] = {0, 0, 0};
    double gyro_drift_dps_per_s[3] = {0, 0, 0};
    // Zero-g output of the accelerometers, g (datasheet: within +-50 mg X/Y, +-80 mg Z).
    double accel_bias_g[3] = {0, 0, 0};
    // Self-test response as a fraction of what the factory codes promise, per axis: accel
    // x, y, z then gyro x, y, z. 1 = healthy; a scenario makes an axis fail with e.g. 0.5.
    double self_test_scale[6] = {1, 1, 1, 1, 1, 1};
    // Noise densities (datasheet typicals): gyro 0.005 dps/sqrt(Hz), accel 400 ug/sqrt(Hz).
    double gyro_noise_dps_rthz = 0.005;
    double accel_noise_g_rthz = 400e-6;
};

class SensorCore {
  public:
    explicit SensorCore(const Registers& r) : r_(r) {}

    void set_traits(const PartTraits& t) { traits_ = t; }
    const PartTraits& traits() const { return traits_; }
    void set_noise(bool on, uint32_t seed = 1) {
        noise_ = on;
        rng_.seed(seed);
    }

    // The factory self-test response of an axis (0..2 accel in g, 3..5 gyro in deg/s) that
    // the codes in 0x0D..0x10 describe, as the datasheet's formulas give it.
    double factory_response(int axis) const;

    // One sample of `m`, `dt` seconds after the previous one (the filters' step). Axes in
    // standby (PWR_MGMT_2) and a disabled temperature sensor keep their last value.
    void sample(const Motion& m, double dt);
    // The accelerometer alone (low-power cycling: the gyros are off).
    void sample_accel(const Motion& m, double dt);
    const Sample& latest() const { return out_; }
    // Accelerometer in g as sampled, before range scaling (motion detection uses it).
    const double* accel_g() const { return accel_g_; }

    // Clears the filters and outputs (device reset, signal path reset). The part's running
    // time, which its gyro drift follows, goes on.
    void reset();
    // Seconds the part has been sampled for.
    double running_s() const { return running_s_; }

    // Counts per g and per deg/s at the configured ranges.
    double accel_lsb_per_g() const;
    double gyro_lsb_per_dps() const;

  private:
    void do_sample(const Motion& m, double dt, bool gyro_on);
    double gauss() { return noise_ ? dist_(rng_) : 0.0; }

    const Registers& r_;
    PartTraits traits_;
    bool noise_ = true;
    std::mt19937 rng_{1};
    std::normal_distribution<double> dist_{0.0, 1.0};
    bool primed_ = false;
    double running_s_ = 0;
    double accel_f_[3] = {0, 0, 0}, gyro_f_[3] = {0, 0, 0};
    double accel_g_[3] = {0, 0, 0};
    Sample out_;
};

}  // namespace vardo::sim::mpu
