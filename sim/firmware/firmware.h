// The firmware linked into a PC program: its entry point, its interrupt vectors and the
// restoration of its variables, bound to a board.
#pragma once

#include "sim/mcu/board.h"

namespace vardo::sim {

// Installs the firmware's handlers in the board's vector table and makes a system reset
// restore every firmware variable. Also restores them now (a fresh power-on).
void bind_firmware(Board& b);

// The firmware's main (never returns on its own; ends with the run).
int firmware_main();

// Every firmware variable back to its initial value (data copied, the rest zeroed), as the
// start-up code does before main.
void reset_firmware_variables();

// Size in bytes of the firmware's initialised and zeroed variables.
size_t firmware_data_bytes();
size_t firmware_bss_bytes();

}  // namespace vardo::sim
