/*
 * Turns edges on SCL and SDA into a list of bus events. Rising SCL edges shift SDA into a nine-bit
 * frame; an SDA edge under a high SCL drops the partial frame and marks a condition. Both handlers
 * share the bit counter, and the transaction flag that tells a repeated start from a first one is
 * kept up even while nothing is recorded.
 */
#include "sim/mpu6050/i2c_monitor.h"

#include <cstdio>

namespace vardo::sim {

I2cMonitor::I2cMonitor(Board& b, PinId scl, PinId sda, bool recording)
    : b_(b), scl_(scl), sda_(sda), recording_(recording), recorded_(recording) {
    listen();
}

void I2cMonitor::listen() {
    scl_heard_ = b_.pins().subscribe(scl_, &Pins::member<&I2cMonitor::on_scl, I2cMonitor>, this);
    sda_heard_ = b_.pins().subscribe(sda_, &Pins::member<&I2cMonitor::on_sda, I2cMonitor>, this);
}

// Off, it does not listen at all; back on, it listens again from the next edge.
void I2cMonitor::set_enabled(bool on) {
    if (on == enabled_) return;
    enabled_ = on;
    if (on) {
        listen();
    } else {
        scl_heard_.cancel();
        sda_heard_.cancel();
    }
}

void I2cMonitor::on_scl(bool level) {
    if (!enabled_ || !level) return;
    // The event is stored at the ninth clock but carries the time of the first, so that time is
    // kept here.
    if (bits_ == 0) first_edge_ = b_.now();
    shift_ = static_cast<uint16_t>((shift_ << 1) | (b_.pins().level(sda_) ? 1 : 0));
    if (++bits_ == 9) {
        // shift_ holds nine bits with the acknowledge lowest: 0xD0 acknowledged arrives as 0x1A0,
        // so one shift right gives 0xD0 and bit 0 is 0.
        if (recording_)
            events_.push_back(
                {I2cEvent::Byte, static_cast<uint8_t>(shift_ >> 1), !(shift_ & 1), first_edge_});
        bits_ = 0;
        shift_ = 0;
    }
}

// SDA moving while SCL is high is a condition; the other line's level comes from the net,
// so the order in which listeners hear simultaneous changes does not matter.
void I2cMonitor::on_sda(bool level) {
    if (!enabled_ || !b_.pins().level(scl_)) return;
    // The rising clock of a stop or repeated start has already counted one bit; left in, it would
    // misalign the next byte.
    bits_ = 0;
    shift_ = 0;
    if (!level) {
        if (recording_)
            events_.push_back(
                {in_transaction_ ? I2cEvent::RepeatedStart : I2cEvent::Start, 0, false, b_.now()});
        in_transaction_ = true;
    } else {
        if (recording_) events_.push_back({I2cEvent::Stop, 0, false, b_.now()});
        in_transaction_ = false;
    }
}

const std::vector<I2cEvent>& I2cMonitor::events() const {
    // recorded_ stays set once recording has been on, so a list emptied by clear() can still be
    // read.
    if (!recorded_) throw SimFault("I2C monitor: events are read but recording was never on");
    return events_;
}

std::string I2cMonitor::text() const {
    return text(events());
}

std::string I2cMonitor::text(const std::vector<I2cEvent>& ev) {
    std::string s;
    char buf[16];
    for (const auto& e : ev) {
        if (!s.empty()) s += ' ';
        switch (e.kind) {
            case I2cEvent::Start:
                s += 'S';
                break;
            case I2cEvent::RepeatedStart:
                s += "Sr";
                break;
            case I2cEvent::Stop:
                s += 'P';
                break;
            case I2cEvent::Byte:
                std::snprintf(buf, sizeof buf, "%02X %c", e.value, e.acked ? 'A' : 'N');
                s += buf;
                break;
        }
    }
    return s;
}

}  // namespace vardo::sim
