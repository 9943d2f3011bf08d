/*
 * Plays the slave's side of a transfer as a state machine stepped by pin edges. on_sda finds the
 * conditions and starts or ends reception; on_scl samples SDA on rising edges and changes the
 * slave's own output on falling ones. A full byte goes to byte_received(), which decides on the
 * acknowledge and takes the byte as address, pointer or data, while load_and_drive() feeds reads.
 * The slave's answers go out through pull_sda(), which shares the contention record with on_sda.
 */
#include "sim/mpu6050/i2c_slave.h"

#include <cstdio>

namespace vardo::sim::mpu {

I2cSlave::I2cSlave(Board& b, PinId scl, PinId sda, uint8_t address, Target& target,
                   bool board_pullups)
    : b_(b), scl_(scl), sda_(sda), address_(address), target_(target) {
    // The pull-ups come before the subscriptions, so that the handlers do not take the lines'
    // first rise for bus traffic.
    set_board_pullups(board_pullups);
    scl_heard_ = b.pins().subscribe(scl, &Pins::member<&I2cSlave::on_scl, I2cSlave>, this);
    sda_heard_ = b.pins().subscribe(sda, &Pins::member<&I2cSlave::on_sda, I2cSlave>, this);
}

I2cSlave::~I2cSlave() {
    // Deaf first: letting go of the lines below changes their levels.
    scl_heard_.cancel();
    sda_heard_.cancel();
    b_.pins().release(sda_, Source::Device);
    b_.pins().release(sda_, Source::Fault);
    b_.pins().release(scl_, Source::BoardPull);
    b_.pins().release(sda_, Source::BoardPull);
}

void I2cSlave::set_board_pullups(bool on) {
    if (on) {
        b_.pins().drive(scl_, Source::BoardPull, Strength::Resistor, true);
        b_.pins().drive(sda_, Source::BoardPull, Strength::Resistor, true);
    } else {
        b_.pins().release(scl_, Source::BoardPull);
        b_.pins().release(sda_, Source::BoardPull);
    }
}

void I2cSlave::set_sda_stuck_low(bool on) {
    if (on) {
        b_.pins().drive(sda_, Source::Fault, Strength::Forced, false);
    } else {
        b_.pins().release(sda_, Source::Fault);
    }
}

void I2cSlave::contention_seen() {
    // A set contention_since_ means an episode is open, so pull_sda() and on_sda() may both report
    // it and it still counts once. The record is filled in before the throw.
    if (contention_since_ != kNever) return;
    contention_since_ = b_.now();
    if (contention_.count++ == 0) contention_.first_at = b_.now();
    if (!contention_fatal_) return;
    char msg[160];
    std::snprintf(msg, sizeof msg,
                  "MPU-6050 bus contention: the MCU drives SDA high (push-pull) while the chip "
                  "pulls it low, at t = %.6f s",
                  seconds(b_.now()));
    throw SimFault(msg);
}

// SDA changes as SCL falls (data hold 0, valid well within tVD;DAT and tVD;ACK).
void I2cSlave::pull_sda(bool low) {
    if (low == pulling_low_) return;
    pulling_low_ = low;
    if (low) {
        b_.pins().drive(sda_, Source::Device, Strength::Device, false);
        // A line that still reads high at Mcu strength after our pull is being driven against us.
        if (b_.pins().level(sda_) && b_.pins().strength(sda_) == Strength::Mcu) contention_seen();
    } else {
        // Letting go closes an open episode; on_sda closes it instead when the line falls while we
        // still pull.
        if (contention_since_ != kNever) {
            const Ticks d = b_.now() - contention_since_;
            if (d > contention_.longest) contention_.longest = d;
            contention_since_ = kNever;
        }
        b_.pins().release(sda_, Source::Device);
    }
}

// Start, repeated start and stop: SDA moving while SCL is high.
void I2cSlave::on_sda(bool level) {
    // Read before pull_sda() below can change who holds the line: the timing check is told whether
    // the edge came from something other than a device or the forced fault.
    const Strength s = b_.pins().strength(sda_);
    if (pulling_low_) {
        if (level && s == Strength::Mcu) {
            contention_seen();
        } else if (!level && contention_since_ != kNever) {
            const Ticks d = b_.now() - contention_since_;
            if (d > contention_.longest) contention_.longest = d;
            contention_since_ = kNever;
        }
    }
    const bool scl_high = b_.pins().level(scl_);
    timing_.sda_edge(level, scl_high, s != Strength::Device && s != Strength::Forced);
    if (!scl_high) return;
    pull_sda(false);
    bits_ = 0;
    shift_ = 0;
    if (!level) {
        // Only a start outside a transaction restarts the byte count. With starts_ at 4,
        // nack_transaction(1) stores 5; this start reaches 5, matches and clears it, so the
        // refusal happens once. ptr_ is left alone, which lets a read after a repeated start use
        // the pointer just written.
        if (!in_transaction_) {
            byte_index_ = 0;
            ++starts_;
            nack_this_address_ = nack_start_ != 0 && starts_ == nack_start_;
            if (nack_this_address_) nack_start_ = 0;
        }
        in_transaction_ = true;
        phase_ = Phase::Receive;
        expect_address_ = true;
    } else {
        in_transaction_ = false;
        phase_ = Phase::Idle;
    }
}

void I2cSlave::on_scl(bool level) {
    timing_.scl_edge(level);
    switch (phase_) {
        case Phase::Idle:
            return;
        case Phase::Receive:
            if (level) {
                shift_ = static_cast<uint8_t>((shift_ << 1) | (b_.pins().level(sda_) ? 1 : 0));
                ++bits_;
            } else if (bits_ == 8) {
                // Answering on the falling edge keeps SDA still while SCL is high, where a change
                // would be a condition.
                byte_received();
            }
            return;
        case Phase::AckOut:
            if (level) return;  // the master samples our answer now
            pull_sda(false);
            bits_ = 0;
            shift_ = 0;
            if (reading_) {
                load_and_drive();
            } else {
                phase_ = Phase::Receive;
            }
            return;
        case Phase::Transmit:
            if (level) {
                ++bits_;
            } else if (bits_ < 8) {
                // load_and_drive() has already put out bit 7. After the first rising edge bits_ is
                // 1, so this falling edge puts out 0x80 >> 1, and so on down to bit 0.
                pull_sda(!(out_ & (0x80 >> bits_)));
            } else {
                pull_sda(false);  // the master answers in the ninth clock
                phase_ = Phase::AckIn;
            }
            return;
        case Phase::AckIn:
            if (level) {
                master_acked_ = !b_.pins().level(sda_);
            } else if (master_acked_) {
                bits_ = 0;
                load_and_drive();
            } else {
                phase_ = Phase::Idle;  // not-acknowledge: done until the next start or stop
            }
            return;
    }
}

// The eighth bit has been clocked and SCL has fallen: answer it in the ninth clock.
void I2cSlave::byte_received() {
    ++byte_index_;
    const uint8_t byte = shift_;
    bool ack;
    // The refusals are tested first, so a refused byte changes neither the pointer nor the target.
    if (absent_ || target_.busy() || byte_index_ == nack_at_ ||
        (byte_index_ == 1 && nack_this_address_)) {
        ack = false;
    } else if (expect_address_) {
        // With address_ 0x68, 0xD0 is a write and 0xD1 a read. A read expects no pointer byte and
        // goes on from ptr_.
        ack = (byte >> 1) == address_;
        if (ack) {
            reading_ = byte & 1;
            expect_pointer_ = !reading_;
            ++counts_.transactions;
        }
    } else if (expect_pointer_) {
        ack = true;
        ptr_ = byte & 0x7F;
        expect_pointer_ = false;
    } else {
        ack = true;
        ++counts_.bytes_written;
        const uint8_t reg = ptr_;
        // The pointer wraps within seven bits, from 0x7F to 0. It moves before the write, so reg
        // keeps the register this byte belongs to.
        if (target_.advances(ptr_)) ptr_ = (ptr_ + 1) & 0x7F;
        target_.write(reg, byte);
    }
    expect_address_ = false;
    if (ack) {
        pull_sda(true);
        phase_ = Phase::AckOut;
    } else {
        phase_ = Phase::Idle;
    }
}

// Fetches the byte at the pointer and puts its first bit on SDA (SCL is low).
void I2cSlave::load_and_drive() {
    const uint8_t reg = ptr_;
    if (target_.advances(ptr_)) ptr_ = (ptr_ + 1) & 0x7F;
    // The byte is fetched and counted before its first clock, so one that the master cuts short
    // has still been read from the target and has moved the pointer.
    out_ = target_.read(reg);
    ++counts_.bytes_read;
    phase_ = Phase::Transmit;
    bits_ = 0;
    pull_sda(!(out_ & 0x80));
}

}  // namespace vardo::sim::mpu
