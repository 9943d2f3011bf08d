// The motion sensor on the board: the MPU-6050 model at the bus pins (registers, identity,
// faults), plus a stand-in for its DMP until the real DMP driver and model are in: the
// firmware's DMP_Init / Read_DMP (PC build only) come here for their packets, and the
// sensor's data-ready pulses on PB5 come from here.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "sim/mcu/board.h"
#include "sim/mpu6050/mpu6050.h"

namespace vardo::sim {

struct AttitudeSample {
    float pitch = 0, roll = 0;
    int16_t gyro[3] = {0, 0, 0};
    int16_t accel[3] = {0, 0, 0};
};

class ImuDouble {
  public:
    explicit ImuDouble(Board& b);
    ~ImuDouble();
    static ImuDouble& current();

    // The device at the bus pins.
    Mpu6050& device() { return device_; }

    // Where each read-out's sample comes from; nullopt = no packet waiting.
    std::function<std::optional<AttitudeSample>()> source;

    // The data-ready line: a low pulse on PB5 every period once the bring-up started the
    // sensor. The pulses belong to the sensor, so they go on across MCU resets.
    void start_pulses();
    void stop_pulses();
    bool pulsing() const { return pulsing_; }
    Ticks period = ms(5);
    Ticks pulse_low = us(50);

    // What the firmware asked of the double.
    int reads = 0;
    int bring_ups = 0;

  private:
    void pulse();
    Board& b_;
    Mpu6050 device_;
    bool pulsing_ = false;
    EventQueue::Id next_ = 0;
    ImuDouble* previous_ = nullptr;
};

}  // namespace vardo::sim
