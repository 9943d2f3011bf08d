// Motion-processor packets the firmware read, as a logic analyser decodes them from the bus:
// a 32-byte read of FIFO_R_W (0x74) at the sensor's address, and the pitch its quaternion
// gives.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "sim/mpu6050/i2c_monitor.h"

namespace vardo::test {

struct PacketRead {
    sim::Ticks start = 0, end = 0;  // the read's start condition and its last byte
    double pitch_rad = 0;           // asin(2 (q0 q2 - q1 q3)), the argument clamped to +-1
};

inline std::vector<PacketRead> packet_reads(const std::vector<sim::I2cEvent>& ev) {
    using sim::I2cEvent;
    std::vector<PacketRead> out;
    auto byte = [&ev](size_t i, int value) {
        return i < ev.size() && ev[i].kind == I2cEvent::Byte && (value < 0 || ev[i].value == value);
    };
    for (size_t i = 0; i + 37 < ev.size(); ++i) {
        if (ev[i].kind != I2cEvent::Start || !byte(i + 1, 0xD0) || !byte(i + 2, 0x74) ||
            ev[i + 3].kind != I2cEvent::RepeatedStart || !byte(i + 4, 0xD1))
            continue;
        bool whole = true;
        for (size_t k = 0; k < 32; ++k) whole = whole && byte(i + 5 + k, -1);
        if (!whole) continue;
        double q[4];
        for (size_t k = 0; k < 4; ++k) {
            const size_t b = i + 5 + 4 * k;
            q[k] =
                static_cast<int32_t>(uint32_t(ev[b].value) << 24 | uint32_t(ev[b + 1].value) << 16 |
                                     uint32_t(ev[b + 2].value) << 8 | ev[b + 3].value) /
                1073741824.0;
        }
        const double s = std::clamp(2 * (q[0] * q[2] - q[1] * q[3]), -1.0, 1.0);
        out.push_back({ev[i].at, ev[i + 36].at, std::asin(s)});
    }
    return out;
}

}  // namespace vardo::test
