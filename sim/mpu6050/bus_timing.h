// The bus timing the MPU-6050 requires of a fast-mode master (its datasheet's I2C timing
// table), checked on the master's edges as the slave sees them. A violation of an enforced
// rule is a model error (SimFault) naming the rule, the time seen and the minimum; every
// violation, enforced or not, is counted.
//
// Two rules are measured but not enforced by default, because the firmware's bus as
// specified breaks them on every transfer: the stop set-up time (SDA rises right after SCL)
// and the SCL low time before a repeated start (SDA and SCL rise right after the
// acknowledge clock). set_enforced() makes them fatal.
#pragma once

#include <cstdint>

#include "sim/mcu/board.h"

namespace vardo::sim::mpu {

class BusTiming {
  public:
    enum Rule : uint8_t {
        SclLow,         // tLOW     >= 1.3 us
        SclLowRestart,  // tLOW     >= 1.3 us, the low clock before a repeated start
        SclHigh,        // tHIGH    >= 0.6 us
        SclPeriod,      // 1/fSCL   >= 2.5 us (400 kHz)
        StartSetup,     // tSU;STA  >= 0.6 us (SCL high before a (repeated) start)
        StartHold,      // tHD;STA  >= 0.6 us (start to the first clock falling)
        DataSetup,      // tSU;DAT  >= 0.1 us (SDA settled before SCL rises)
        StopSetup,      // tSU;STO  >= 0.6 us (SCL high before SDA rises)
        BusFree,        // tBUF     >= 1.3 us (stop to the next start)
        kRules
    };
    static const char* name(Rule r);
    // Minimum of a rule in nanoseconds.
    static uint32_t min_ns(Rule r);

    explicit BusTiming(const Board& b) : b_(b) {}

    void set_enforced(Rule r, bool on) { enforced_[r] = on; }
    bool enforced(Rule r) const { return enforced_[r]; }
    // Off: nothing is measured (a test that moves the lines by force, not as a master).
    void set_enabled(bool on) { enabled_ = on; }
    // All rules fatal (the datasheet's table as it stands).
    void enforce_all() {
        for (bool& e : enforced_) e = true;
    }

    // Edges, with the levels after them. `by_master`: the master moved the line (not the
    // slave or a fault source).
    // Inline: the clock moves millions of times a simulated second.
    void scl_edge(bool level) {
        if (!enabled_) return;
        const Ticks now = b_.now();
        // Clock rules hold between a start and its stop (the lines' set-up before the first
        // start is not a clock).
        if (level) {
            if (in_frame_) {
                if (scl_fall_ != kNever) low_ = now - scl_fall_;
                if (scl_rise_ != kNever && scl_rise_ > start_) period_ = now - scl_rise_;
                // Data set-up: SDA's last change since the clock fell.
                if (sda_change_ != kNever && scl_fall_ != kNever && sda_change_ >= scl_fall_)
                    check(DataSetup, now - sda_change_);
            }
            scl_rise_ = now;
        } else {
            settle_low(SclLow);
            if (in_frame_ && scl_rise_ != kNever) check(SclHigh, now - scl_rise_);
            if (start_pending_) {
                check(StartHold, now - start_);
                start_pending_ = false;
            }
            scl_fall_ = now;
        }
    }
    // Inline for the common case, data moving while the clock is low.
    void sda_edge(bool level, bool scl_high, bool by_master) {
        if (!enabled_) return;
        if (!scl_high) {
            sda_change_ = b_.now();
            return;
        }
        if (by_master) condition(level);  // a slave or a fault moving it is none
    }

    struct Seen {
        uint64_t count = 0;    // violations of the rule
        Ticks worst = kNever;  // shortest time seen in a violation
        Ticks first_at = 0;
    };
    const Seen& violations(Rule r) const { return seen_[r]; }
    // The shortest time measured for each rule (violating or not), for figures.
    Ticks shortest(Rule r) const { return shortest_[r]; }

  private:
    // Each rule's minimum in nanoseconds, in the order of Rule.
    static constexpr uint32_t kMinNs[kRules] = {1300, 1300, 600, 2500, 600, 600, 100, 600, 1300};
    void check(Rule r, Ticks t) {
        if (t < shortest_[r]) shortest_[r] = t;
        // Ticks are 1/72 us: t * 1000 / 72 < min, exactly.
        if (t * 1000 >= Ticks{kMinNs[r]} * kTicksPerUs) return;
        violated(r, t);
    }
    [[gnu::noinline]] void violated(Rule r, Ticks t);
    // A start or stop: SDA moved by the master while SCL is high.
    void condition(bool level);
    // A low clock is judged at the next event after it ended: a repeated start makes it the
    // set-up clock of that start.
    void settle_low(Rule r) {
        const Ticks t = low_, period = period_;
        low_ = period_ = kNever;
        if (t != kNever) check(r, t);
        // The clock that sets up a repeated start is not a data clock: its period is not one.
        if (r == SclLow && period != kNever) check(SclPeriod, period);
    }

    const Board& b_;
    bool enabled_ = true;
    bool enforced_[kRules] = {true, false, true, true, true, true, true, false, true};
    Seen seen_[kRules];
    Ticks shortest_[kRules] = {kNever, kNever, kNever, kNever, kNever,
                               kNever, kNever, kNever, kNever};
    Ticks scl_rise_ = kNever, scl_fall_ = kNever, sda_change_ = kNever;
    Ticks start_ = 0, stop_ = kNever;
    Ticks low_ = kNever;          // the last low clock, judged once its end is known
    Ticks period_ = kNever;       // and the clock period that ended with it
    bool start_pending_ = false;  // a start whose hold time ends at the next SCL fall
    bool in_frame_ = false;       // between a start and a stop
};

}  // namespace vardo::sim::mpu
