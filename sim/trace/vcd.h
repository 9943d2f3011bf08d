// Records chosen pins to a Value Change Dump file that PulseView, GTKWave and sigrok-cli
// read. Time in the file starts at the moment recording starts.
//
// The file's time unit is coarser than the board's clock (1 us by default, so that a
// decoder expands a few million samples per second of trace, not billions). Changes that
// happen at different board times never share a time stamp: a change that would land on
// the previous one's stamp goes one unit later, so every edge keeps its order.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "sim/mcu/board.h"

namespace vardo::sim {

class VcdTrace {
  public:
    static constexpr unsigned kDefaultUnitNs = 1000;
    // Writes to a file of its own (opened at start()).
    VcdTrace(Board& b, std::string path, unsigned unit_ns = kDefaultUnitNs);
    // Writes to an open stream the caller owns and closes (errors stay on the stream).
    VcdTrace(Board& b, std::FILE* out, unsigned unit_ns = kDefaultUnitNs);
    ~VcdTrace();
    VcdTrace(const VcdTrace&) = delete;
    VcdTrace& operator=(const VcdTrace&) = delete;

    // Adds a pin under a signal name; only before start().
    void add(PinId pin, std::string name);
    // Adds a PWM output pin drawn as its waveform: at each period of the timer's PWM
    // (7200 timer clocks, 100 us) high for the channel's duty, from the counter's wrap. The
    // board model gives the duty, not the pin's edges; a pin that is not in its alternate
    // function is recorded as its level.
    void add_pwm(PinId pin, std::string name, int timer, int channel);
    // Writes the header and the current levels; later changes follow as they happen.
    void start();
    // Writes the final time stamp and closes the file. Also done by the destructor.
    void stop();

    const std::string& path() const { return path_; }
    uint64_t changes() const { return changes_; }

  private:
    struct Signal {
        PinId pin;
        std::string name;
        std::string id;
        bool level;
        int timer = 0, channel = 0;  // a PWM waveform when timer != 0
        VcdTrace* trace = nullptr;   // its pin listener's way back
        size_t index = 0;
        char line[4] = {};  // the level's place, the identifier, a newline: copied whole
        size_t line_len = 0;
    };
    static void on_pin(void* signal, PinId pin, bool level);
    void on_change(size_t index, bool level) { on_change(signals_[index], level); }
    void on_change(Signal& s, bool level);
    // The digits of a stamp later than the last one at p; returns their end. Writes at most
    // kDigits bytes from p.
    char* put_time(char* p, uint64_t t);
    // Takes t as the last stamp, worked out in full.
    void set_stamp(uint64_t t);
    // Lines go through a buffer of the trace's own (millions a simulated second), to the
    // stream when it fills, before anything else is written to it, and at the stop.
    void flush();
    void pwm_period(size_t index);
    bool pwm_active(const Signal& s);
    uint64_t file_time() const;

    Board& b_;
    std::string path_;
    unsigned unit_ns_;
    std::vector<Signal> signals_;
    // Its listeners and its PWM waveforms' events (by signal), gone with it; the board must
    // outlive the trace.
    std::vector<PinSubscription> heard_;
    std::vector<ScheduledEvent> period_events_, fall_events_;
    std::FILE* f_ = nullptr;
    bool owns_file_ = true;
    Ticks t0_ = 0;
    uint64_t last_time_ = ~uint64_t{0};
    Ticks last_tick_ = kNever;
    uint64_t changes_ = 0;
    bool started_ = false;
    // Large writes: the bus traffic's trace (about 2 MB a simulated second) in a few.
    static constexpr size_t kBuffer = size_t{1} << 20, kLineMax = 32;
    std::unique_ptr<char[]> buf_;
    size_t used_ = 0;
    // The last stamp as its digits above the last four, which the next stamps mostly share
    // (none while it is below kLow), and the number the last four make: the next stamp adds
    // its step to that.
    static constexpr size_t kDigits = 20;
    static constexpr unsigned kLow = 10000;
    char high_digits_[kDigits + 4] = {};
    size_t high_len_ = 0;
    unsigned low_ = 0;
};

}  // namespace vardo::sim
