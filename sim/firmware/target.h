// What runs the firmware on the board: the firmware linked into this program, or an image
// run on an emulated core. Either installs its interrupt handlers and runs its main.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "sim/mcu/board.h"

namespace vardo::sim {

class FirmwareTarget {
  public:
    virtual ~FirmwareTarget() = default;
    virtual std::string name() const = 0;
    // Installs the firmware on the board. `on_control_cycle` is called at every entry of the
    // sensor interrupt's handler (EXTI lines 5..9), before the handler runs.
    virtual void bind(Board& b, std::function<void()> on_control_cycle) = 0;
    // Powers on and runs until `until` (absolute time), through system resets.
    virtual Board::Result run(Board& b, Ticks until) = 0;
};

// The firmware compiled into this program (the PC build of the same sources).
std::unique_ptr<FirmwareTarget> linked_firmware();

}  // namespace vardo::sim
