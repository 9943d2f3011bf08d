// The motion processor inside the MPU-6050: once enabled with a program loaded, it writes a
// packet into the FIFO at its output rate and raises its interrupt, building each packet
// from what its memory holds. The chip model hosts it through DmpHost.
//
// What it does, sample by sample (200 Hz while enabled, the program loaded and started at
// 0x0400): it reads its memory keys, fuses the sensor core's samples into an attitude,
// detects taps, screen-orientation changes and steps, and every (1 + divider) samples
// emits one packet: quaternion (16 bytes, q30, big-endian), accel (6), gyro (6), gesture
// word (4), each block present as its key says, and raises its interrupt. In gesture mode
// (CFG_FIFO_ON_EVENT) only packets that carry a tap or orientation event are written and
// signalled. A key holding bytes the processor does not know switches that feature off and
// is noted in log(). It works at the ranges its program is made for: +-2000 dps and +-2 g.
// The quaternion is the true attitude in the configured frame with a fusion's errors: the
// gyro samples' error (less the biases at D_EXT_GYRO_BIAS_* and what its own calibration
// learnt) integrated, and, for the six-axis one, the tilt pulled towards the accelerometer.
// How strongly, and what else it gets wrong, is FusionModel: the maker publishes none of it,
// so every value there is an assumption (README: "The simulated sensor: what it assumes").
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/mpu6050/motion.h"

namespace vardo::sim::mpu {

// What the chip gives its motion processor (implemented by the chip model).
class DmpHost {
  public:
    virtual ~DmpHost() = default;
    // Virtual time (72 MHz core ticks) and events on the board's queue that survive an MCU
    // reset (the sensor is outside the MCU).
    virtual uint64_t now() const = 0;
    virtual uint64_t schedule(uint64_t at, std::function<void()> fn) = 0;
    virtual void cancel(uint64_t id) = 0;
    // The on-chip memory, byte-addressed (bank << 8 | offset).
    virtual uint8_t mem(uint16_t addr) const = 0;
    // The processor's own writes into that memory (its step and walk-time counters).
    virtual void set_mem(uint16_t addr, uint8_t value) = 0;
    // PRGM_START_H/L as last written.
    virtual uint16_t program_start() const = 0;
    // The true motion and the sensor core's latest sample (raw counts at the configured
    // full-scale ranges, big-endian order already undone).
    virtual Motion motion() = 0;
    virtual void latest_sample(int16_t accel[3], int16_t gyro[3]) = 0;
    // Appends to the FIFO with the chip's rules (gated by the FIFO enable, overflow drops
    // the oldest bytes and flags it).
    virtual void fifo_write(const uint8_t* bytes, size_t n) = 0;
    // Sets the DMP interrupt status and drives the INT pin per INT_ENABLE / INT_PIN_CFG.
    virtual void raise_dmp_interrupt() = 0;
};

// Packet faults for scenarios and tests. Corrupt, Overflow and Missed are one-shot: armed by
// set_fault(f, true), they act on the next packet(s) and then clear themselves;
// set_fault(f, false) disarms them before that. Stall lasts until set_fault(Stall, false).
enum class DmpFault {
    Corrupt,   // the next packet with a quaternion carries one of half length (fails the
               // unit check)
    Overflow,  // at the next output the FIFO is filled with packets until it overflows
    Missed,    // the next kMissedPackets packets are lost (no FIFO write, no interrupt)
    Stall,     // no more packets (and no interrupts) until cleared
};

// How the fusion errs. The defaults are the model's assumptions; a run takes them from the
// robot's parameters.
struct FusionModel {
    // 1/s: rate at which the six-axis fusion pulls its tilt error towards what the
    // accelerometer says is up (0.5: a two-second pull). The accelerometer also feels the
    // sensor's own acceleration, so a larger gain follows the robot's accelerations more.
    double accel_gain = 0.5;
    // deg/s: half-width of the residual rate error of each body axis (what stays of the
    // gyro's offset after the biases and the calibration), drawn once per seed, uniform.
    double rate_error_dps = 0.03;
    // deg: 1 sigma of the static tilt offset about each body axis, drawn once per seed.
    double tilt_spread_deg = 0.05;
    // deg: a fixed offset about each body axis (x, y, z of the configured frame) on top of
    // the drawn one; + about y reads the body pitched further forward.
    double tilt_offset_deg[3] = {0, 0, 0};
    // deg: 1 sigma of the noise about each axis of every quaternion written.
    double quat_noise_deg = 0.005;
    // An ideal sensor: each packet holds the true attitude of the sample instant (in Q30),
    // the true rates (at +-2000 dps) and specific force (at +-2 g) in counts, nothing else:
    // no noise, offset, bias or fusion lag; the memory's biases and the calibration are not
    // applied. Taps, orientation and steps are detected on those counts.
    bool ideal = false;
};

class Dmp {
  public:
    static constexpr int kSampleHz = 200;
    static constexpr int kMissedPackets = 10;

    // The host must outlive the processor.
    explicit Dmp(DmpHost& host);
    ~Dmp();
    Dmp(const Dmp&) = delete;
    Dmp& operator=(const Dmp&) = delete;

    // USER_CTRL's DMP enable as written (the chip calls this on every change).
    void set_enabled(bool on);
    // USER_CTRL's DMP reset, and a device reset (memory is cleared by the chip): the
    // processor starts over (attitude, gesture and calibration state); its sample clock
    // restarts.
    void reset();
    // Enabled, a program loaded and started at 0x0400: packets are being produced.
    bool running() const;

    // Starts (on = true) or ends a fault; one-shot faults clear themselves.
    void set_fault(DmpFault f, bool on);

    // Seed of the fusion's noise and bias (same seed, same motion: same packets).
    void set_seed(uint64_t seed);
    // How the fusion errs (takes effect at once; the seed's draws are kept).
    void set_fusion(const FusionModel& f);
    const FusionModel& fusion() const;

    // What the processor noticed: unknown key patterns, a start without a program, ...
    const std::vector<std::string>& log() const;
    // Packets written into the FIFO so far.
    uint64_t packets() const;

  private:
    struct Impl;
    Impl* impl_;
};

}  // namespace vardo::sim::mpu
