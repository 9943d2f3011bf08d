/*
 * Keeps a tally of bus timing violations for each rule and turns those of enforced rules into a
 * SimFault. Start and stop conditions are measured against the times of earlier edges, then leave
 * their own times and frame state for later checks.
 */
#include "sim/mpu6050/bus_timing.h"

#include <cstdio>

namespace vardo::sim::mpu {

namespace {
// Indexed by Rule, so the order must match that enum.
constexpr const char* kRuleName[BusTiming::kRules] = {
    "SCL low time tLOW",         "SCL low time tLOW before a repeated start",
    "SCL high time tHIGH",       "SCL clock period (fSCL <= 400 kHz)",
    "start set-up time tSU;STA", "start hold time tHD;STA",
    "data set-up time tSU;DAT",  "stop set-up time tSU;STO",
    "bus free time tBUF",
};
// Multiplies before dividing to keep fractions of a microsecond; the result rounds down.
constexpr Ticks to_ns(Ticks t) {
    return t * 1000 / kTicksPerUs;
}
}  // namespace

const char* BusTiming::name(Rule r) {
    return kRuleName[r];
}
uint32_t BusTiming::min_ns(Rule r) {
    return kMinNs[r];
}

void BusTiming::violated(Rule r, Ticks t) {
    Seen& s = seen_[r];
    if (s.count++ == 0) s.first_at = b_.now();
    if (t < s.worst) s.worst = t;
    // The tally is already updated here, so unenforced rules are still counted.
    if (!enforced_[r]) return;
    char msg[200];
    std::snprintf(msg, sizeof msg,
                  "MPU-6050 bus timing violated: %s was %llu ns (minimum %u ns) at t = %.6f s",
                  kRuleName[r], static_cast<unsigned long long>(to_ns(t)), kMinNs[r],
                  seconds(b_.now()));
    throw SimFault(msg);
}

void BusTiming::condition(bool level) {
    const Ticks now = b_.now();
    if (!level) {
        // (Repeated) start: SCL high long enough before, and after a stop the bus free.
        settle_low(SclLowRestart);
        if (scl_rise_ != kNever) check(StartSetup, now - scl_rise_);
        // Bus-free time counts only if the stop came after the last recorded SCL rise: with a rise
        // at 400, a stop at 500 is checked, one at 300 is not.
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
