// What the sensor physically experiences, in the chip's own axes (the X/Y/Z printed on the
// package): the input of the sensor core, which samples it on its own clock, and of the
// motion processor's fusion. A run feeds it from the robot; tests script it.
#pragma once

#include <cstdint>
#include <functional>

namespace vardo::sim::mpu {

struct Motion {
    // Attitude of the chip relative to the world (world z up), unit quaternion w, x, y, z:
    // rotates chip-frame vectors into the world frame.
    double quat[4] = {1, 0, 0, 0};
    double gyro_dps[3] = {0, 0, 0};       // angular rate about the chip's axes
    double accel_g[3] = {0, 0, 1};        // specific force in g (+1 g on z lying flat)
    double temp_c = 25.0;                 // die temperature
};

// Asked for the motion at a moment of virtual time (72 MHz core ticks).
using MotionSource = std::function<Motion(uint64_t now)>;

}  // namespace vardo::sim::mpu
