#include "sim/mpu6050/bus_timing.h"

#include <cstdio>

namespace vardo::sim::mpu {

namespace {
struct RuleInfo {
    const char* name;
    uint32_t min_ns;
};
constexpr RuleInfo kRuleInfo[BusTiming::kRules] = {
    {"SCL low time tLOW", 1300},        {"SCL low time tLOW before a repeated start", 1300},
    {"SCL high time tHIGH", 600},       {"SCL clock period (fSCL <= 400 kHz)", 2500},
    {"start set-up time tSU;STA", 600}, {"start hold time tHD;STA", 600},
    {"data set-up time tSU;DAT", 100},  {"stop set-up time tSU;STO", 600},
    {"bus free time tBUF", 1300},
};
constexpr Ticks to_ns(Ticks t) {
    return t * 1000 / kTicksPerUs;
}
}  // namespace

const char* BusTiming::name(Rule r) {
    return kRuleInfo[r].name;
}
uint32_t BusTiming::min_ns(Rule r) {
    return kRuleInfo[r].min_ns;
}

void BusTiming::check(Rule r, Ticks t) {
    if (t < shortest_[r]) shortest_[r] = t;
    // Ticks are 1/72 us: t * 1000 / 72 < min, exactly.
    if (t * 1000 >= Ticks{kRuleInfo[r].min_ns} * kTicksPerUs) return;
    Seen& s = seen_[r];
    if (s.count++ == 0) s.first_at = b_.now();
    if (t < s.worst) s.worst = t;
    if (!enforced_[r]) return;
    char msg[200];
    std::snprintf(msg, sizeof msg,
                  "MPU-6050 bus timing violated: %s was %llu ns (minimum %u ns) at t = %.6f s",
                  kRuleInfo[r].name, static_cast<unsigned long long>(to_ns(t)), kRuleInfo[r].min_ns,
                  seconds(b_.now()));
    throw SimFault(msg);
}

// A low clock is judged at the next event after it ended: a repeated start makes it the
// set-up clock of that start.
void BusTiming::settle_low(Rule r) {
    const Ticks t = low_, period = period_;
    low_ = period_ = kNever;
    if (t != kNever) check(r, t);
    // The clock that sets up a repeated start is not a data clock: its period is not one.
    if (r == SclLow && period != kNever) check(SclPeriod, period);
}

void BusTiming::scl_edge(bool level) {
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

void BusTiming::sda_edge(bool level, bool scl_high, bool by_master) {
    if (!enabled_) return;
    const Ticks now = b_.now();
    if (!scl_high) {
        sda_change_ = now;
        return;
    }
    if (!by_master) return;  // a slave or a fault moving SDA under a high clock
    if (!level) {
        // (Repeated) start: SCL high long enough before, and after a stop the bus free.
        settle_low(SclLowRestart);
        if (scl_rise_ != kNever) check(StartSetup, now - scl_rise_);
        if (stop_ != kNever && (scl_rise_ == kNever || stop_ > scl_rise_))
            check(BusFree, now - stop_);
        start_ = now;
        start_pending_ = true;
        in_frame_ = true;
    } else {
        settle_low(SclLow);
        if (scl_rise_ != kNever) check(StopSetup, now - scl_rise_);
        stop_ = now;
        start_pending_ = false;
        in_frame_ = false;
    }
}

}  // namespace vardo::sim::mpu
