/*
 * Puts the sensor on the board, alone or fitted to a robot, and hooks the firmware's interrupt
 * entry so that control cycles are counted and the first one can let a held robot go.
 */
#include "sim/run/rig.h"

#include "sim/board/wiring.h"
#include "sim/robot/sensor_mount.h"

namespace vardo::sim {

Rig::Rig(const RigConfig& c) {
    if (c.sensor_int) sensor.connect_int(wiring::kSensorInt.pin);
    if (c.robot) {
        robot.emplace(board, c.robot_params);
        fit_sensor(sensor, *robot, c.seed, c.sensor);
        if (!c.sensor_noise) sensor.set_noise(false, static_cast<uint32_t>(c.seed));
    } else if (c.sensor_noise) {
        sensor.set_noise(true, static_cast<uint32_t>(c.seed));
        sensor.dmp().set_seed(c.seed);
    }
}

void Rig::bind(FirmwareTarget& fw, std::function<void()> on_cycle) {
    fw.bind(board, [this, fn = std::move(on_cycle)] {
        if (enter_handler() && fn) fn();
    });
}

bool Rig::enter_handler() {
    if (board.pins().level(wiring::kSensorInt.pin)) return false;
    // The post-increment makes this true for cycle 0 alone, so later cycles leave the recorded
    // time as it is.
    if (cycles_++ == 0) first_cycle_at_ = board.now();
    if (robot && release_on_cycle_ && robot->held()) robot->release();
    return true;
}

}  // namespace vardo::sim
