// A passive observer of the two-wire bus: decodes start, repeated start, stop, bytes and
// their acknowledge bits from the pin levels alone, with the time of each.
//
// It keeps what it decodes only while recording (a long run would keep millions of events),
// and it follows the bus while not recording, so that recording switched on between two
// transfers starts at the right one. Reading events that were never recorded is a model
// error (SimFault): a test cannot pass on a record that stayed empty.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/mcu/board.h"

namespace vardo::sim {

struct I2cEvent {
    enum Kind { Start, RepeatedStart, Stop, Byte };
    Kind kind;
    uint8_t value = 0;   // Byte: the eight bits as sampled at SCL's rising edges
    bool acked = false;  // Byte: the ninth bit was low
    Ticks at = 0;        // condition, or the byte's first rising edge
};

class I2cMonitor {
  public:
    I2cMonitor(Board& b, PinId scl, PinId sda, bool recording = true);
    I2cMonitor(const I2cMonitor&) = delete;
    I2cMonitor& operator=(const I2cMonitor&) = delete;

    const std::vector<I2cEvent>& events() const;
    void clear() { events_.clear(); }
    void set_recording(bool on) {
        recording_ = on;
        recorded_ |= on;
    }
    // Off: the lines are not even heard (for speed; switched back on, it misses the
    // transfer under way).
    void set_enabled(bool on);

    // The events as text: "S D0 A 75 A Sr D1 A 68 N P". Clock pulses cut short by a
    // condition (the rising clock of every stop is one) are not bytes and are dropped.
    std::string text() const;
    static std::string text(const std::vector<I2cEvent>& ev);

  private:
    void on_scl(bool level);
    void on_sda(bool level);
    void listen();

    Board& b_;
    PinId scl_, sda_;
    std::vector<I2cEvent> events_;
    bool enabled_ = true;
    bool recording_, recorded_;  // now; at some time
    bool in_transaction_ = false;
    int bits_ = 0;  // bits of the current byte clocked so far (9 = with acknowledge)
    uint16_t shift_ = 0;
    Ticks first_edge_ = 0;
    // Its listeners, gone with it; the board must outlive the monitor.
    PinSubscription scl_heard_, sda_heard_;
};

}  // namespace vardo::sim
