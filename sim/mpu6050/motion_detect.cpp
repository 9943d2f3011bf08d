/*
 * Decides from successive accelerometer samples whether motion has lasted long enough. update()
 * puts each axis through the selected high-pass setting, marks those over the threshold and adds
 * up time while at least one is marked. hpf_changed() takes or drops the reference that the hold
 * setting subtracts.
 */
#include "sim/mpu6050/motion_detect.h"

#include <cmath>
#include <numbers>

namespace vardo::sim::mpu {

namespace {
// ACCEL_HPF cut-off frequencies (Hz) for settings 1..4.
constexpr double kHpfHz[5] = {0, 5.0, 2.5, 1.25, 0.63};
constexpr uint8_t kHold = 7;
}  // namespace

void MotionDetect::reset() {
    *this = MotionDetect{};
}

void MotionDetect::hpf_changed(uint8_t old_cfg, uint8_t new_cfg, const double accel_g[3],
                               bool have_sample) {
    if ((new_cfg & 7) == kHold && (old_cfg & 7) != kHold) {
        // Without a sample yet, held_ stays false and update() takes the next one as the
        // reference.
        held_ = have_sample;
        for (int i = 0; i < 3; ++i) hold_[i] = accel_g[i];
    }
    if ((new_cfg & 7) != kHold) held_ = false;
}

bool MotionDetect::update(const double a[3], double dt_ms, uint8_t accel_config, uint8_t mot_thr,
                          uint8_t mot_dur, uint8_t* status) {
    const uint8_t hpf = accel_config & 7;
    double out[3];
    for (int i = 0; i < 3; ++i) {
        switch (hpf) {
            case 1:
            case 2:
            case 3:
            case 4: {
                const double rc = 1.0 / (2.0 * std::numbers::pi * kHpfHz[hpf]);
                const double k = rc / (rc + dt_ms / 1000.0);
                // At 5 Hz and 5 ms, rc is about 0.0318 s and k 0.864, so a 0.1 g step gives 0.086
                // g and then fades. The first sample has no predecessor and gives 0.
                hp_[i] = primed_ ? k * (hp_[i] + a[i] - prev_in_[i]) : 0.0;
                out[i] = hp_[i];
                break;
            }
            case kHold:
                if (!held_) {
                    held_ = true;
                    for (int j = 0; j < 3; ++j) hold_[j] = a[j];
                }
                out[i] = a[i] - hold_[i];
                break;
            default:  // reset (0) and the reserved settings: the output settles to zero
                hp_[i] = 0;
                out[i] = 0;
                break;
        }
        prev_in_[i] = a[i];
    }
    primed_ = true;

    const double thr_g = mot_thr * 0.002;
    uint8_t st = 0;
    for (int i = 0; i < 3; ++i) {
        // Each axis has two bits, the upper for negative: -Y gives 0x80 >> 2 = 0x20.
        if (std::fabs(out[i]) > thr_g)
            st |= static_cast<uint8_t>((out[i] < 0 ? 0x80 : 0x40) >> (2 * i));
    }
    *status = st;
    if (!st) {
        counter_ms_ = 0;
        return false;
    }
    // Samples count as whole milliseconds, at least 1. With 5 ms samples and mot_dur 12, the third
    // in a row (15) returns true.
    counter_ms_ += dt_ms < 1.0 ? 1.0 : std::floor(dt_ms + 0.5);
    return counter_ms_ >= mot_dur;
}

}  // namespace vardo::sim::mpu
