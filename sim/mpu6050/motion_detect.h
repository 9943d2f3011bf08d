// Motion detection of the MPU-6050: the accelerometer's high-pass filter (ACCEL_CONFIG
// ACCEL_HPF) and the threshold and duration of the motion interrupt (MOT_THR, 2 mg per
// LSB; MOT_DUR, a counter of 1 ms per LSB). Motion is an axis whose high-passed
// acceleration exceeds the threshold; the interrupt fires once the counter reaches MOT_DUR.
#pragma once

#include <cstdint>

namespace vardo::sim::mpu {

class MotionDetect {
  public:
    // ACCEL_HPF was written: entering the hold setting (7) holds `accel_g`, the present
    // sample, as the reference that later samples are compared with.
    void hpf_changed(uint8_t old_cfg, uint8_t new_cfg, const double accel_g[3], bool have_sample);

    // One accelerometer sample (g), `dt_ms` after the previous one. Returns true when the
    // motion interrupt fires; `status` receives MOT_DETECT_STATUS (axis and polarity).
    bool update(const double accel_g[3], double dt_ms, uint8_t accel_config, uint8_t mot_thr,
                uint8_t mot_dur, uint8_t* status);
    void reset();

  private:
    bool held_ = false;
    double hold_[3] = {0, 0, 0};
    double prev_in_[3] = {0, 0, 0}, hp_[3] = {0, 0, 0};
    bool primed_ = false;
    double counter_ms_ = 0;
};

}  // namespace vardo::sim::mpu
