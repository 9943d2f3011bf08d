/*
 * Works out the INT pin's level from the status, enable and configuration registers and, in pulse
 * mode, a timer. raise(), update() and reset() all end in drive(), which computes the level
 * afresh, so register changes must be made before update() or reset() is called.
 */
#include "sim/mpu6050/interrupt.h"

namespace vardo::sim::mpu {

IntPin::~IntPin() {
    // The scheduled event uses this object, so it must not outlive it.
    if (pulsing_) b_.events().cancel(pulse_end_);
    disconnect();
}

void IntPin::connect(PinId pin) {
    disconnect();
    pin_ = pin;
    drive();
}

void IntPin::disconnect() {
    if (pin_) b_.pins().release(*pin_, Source::Device);
    pin_.reset();
}

bool IntPin::asserted() const {
    if (r_.get(INT_PIN_CFG) & kPinLatch)
        return (r_.get(INT_STATUS) & r_.get(INT_ENABLE) & kSources) != 0;
    return pulsing_;
}

void IntPin::drive() {
    if (!pin_) return;
    const uint8_t cfg = r_.get(INT_PIN_CFG);
    // The inequality flips the level for active low: asserted gives low, idle gives high.
    const bool level = asserted() != ((cfg & kPinActiveLow) != 0);
    if ((cfg & kPinOpenDrain) && level) {
        b_.pins().release(*pin_, Source::Device);  // open drain: high is the board's pull-up
    } else {
        b_.pins().drive(*pin_, Source::Device, Strength::Device, level);
    }
}

void IntPin::raise(uint8_t bits) {
    r_.set(INT_STATUS, r_.get(INT_STATUS) | bits);
    if (bits & r_.get(INT_ENABLE) & kSources) {
        ++pulses_;
        if (!(r_.get(INT_PIN_CFG) & kPinLatch)) {
            // A new event restarts a running pulse: raised at 0 and 30 us, the pin stays active
            // until 80 us, while pulses_ goes up by two.
            if (pulsing_) b_.events().cancel(pulse_end_);
            pulsing_ = true;
            pulse_end_ = b_.events().schedule(
                b_.now() + kPulse,
                [this] {
                    pulsing_ = false;
                    drive();
                },
                Owner::World);
        }
    }
    drive();
}

void IntPin::update() {
    drive();
}

void IntPin::reset() {
    if (pulsing_) b_.events().cancel(pulse_end_);
    pulsing_ = false;
    drive();
}

}  // namespace vardo::sim::mpu
