// The robot's serial output as a person reads it on a terminal.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "sim/mcu/board.h"

namespace vardo::tool {

// Prints the robot's serial output as it is sent: a time stamp before every line that has
// text, carriage returns dropped, bytes that are not printable ASCII as \xNN, and a line
// still open after a pause of 100 ms closed before the next text.
class ConsolePrinter {
  public:
    explicit ConsolePrinter(std::FILE* out) : out_(out) {}
    void put(sim::Ticks at, uint8_t byte);
    const std::string& text() const { return text_; }

  private:
    static constexpr sim::Ticks kPause = sim::ms(100);
    std::FILE* out_;
    bool line_start_ = true;
    sim::Ticks last_ = 0;
    std::string text_;
};

}  // namespace vardo::tool
