#include "sim/mpu6050/mpu6050.h"

namespace vardo::sim {

Mpu6050::Mpu6050(Board& b, bool board_pullups) : b_(b), self_(std::make_shared<Mpu6050*>(this)) {
    set_board_pullups(board_pullups);
    std::weak_ptr<Mpu6050*> self = self_;
    b.pins().listen(kScl, [self](PinId, bool level) {
        if (auto p = self.lock()) (*p)->on_scl(level);
    });
    b.pins().listen(kSda, [self](PinId, bool level) {
        if (auto p = self.lock()) (*p)->on_sda(level);
    });
    monitor_ = std::make_unique<I2cMonitor>(b, kScl, kSda);
}

Mpu6050::~Mpu6050() {
    self_.reset();
    b_.pins().release(kSda, Source::Device);
    b_.pins().release(kSda, Source::Fault);
    b_.pins().release(kScl, Source::BoardPull);
    b_.pins().release(kSda, Source::BoardPull);
}

void Mpu6050::set_board_pullups(bool on) {
    if (on) {
        b_.pins().drive(kScl, Source::BoardPull, Strength::Resistor, true);
        b_.pins().drive(kSda, Source::BoardPull, Strength::Resistor, true);
    } else {
        b_.pins().release(kScl, Source::BoardPull);
        b_.pins().release(kSda, Source::BoardPull);
    }
}

void Mpu6050::set_sda_stuck_low(bool on) {
    if (on) {
        b_.pins().drive(kSda, Source::Fault, Strength::Forced, false);
    } else {
        b_.pins().release(kSda, Source::Fault);
    }
}

void Mpu6050::pull_sda(bool low) {
    if (low) {
        b_.pins().drive(kSda, Source::Device, Strength::Device, false);
    } else {
        b_.pins().release(kSda, Source::Device);
    }
}

// Start, repeated start and stop: SDA moving while SCL is high.
void Mpu6050::on_sda(bool level) {
    if (!b_.pins().level(kScl)) return;
    pull_sda(false);
    bits_ = 0;
    shift_ = 0;
    if (!level) {
        if (!in_transaction_) byte_index_ = 0;
        in_transaction_ = true;
        phase_ = Phase::Receive;
        expect_address_ = true;
    } else {
        in_transaction_ = false;
        phase_ = Phase::Idle;
    }
}

void Mpu6050::on_scl(bool level) {
    switch (phase_) {
        case Phase::Idle:
            return;
        case Phase::Receive:
            if (level) {
                shift_ = static_cast<uint8_t>((shift_ << 1) | (b_.pins().level(kSda) ? 1 : 0));
                ++bits_;
            } else if (bits_ == 8) {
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
                pull_sda(!(out_ & (0x80 >> bits_)));
            } else {
                pull_sda(false);  // the master answers in the ninth clock
                phase_ = Phase::AckIn;
            }
            return;
        case Phase::AckIn:
            if (level) {
                master_acked_ = !b_.pins().level(kSda);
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
void Mpu6050::byte_received() {
    ++byte_index_;
    const uint8_t byte = shift_;
    bool ack;
    if (absent_ || byte_index_ == nack_at_) {
        ack = false;
    } else if (expect_address_) {
        ack = (byte >> 1) == kAddress;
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
        regs_.bus_write(ptr_, byte);
        ++counts_.bytes_written;
        if (mpu::Registers::advances(ptr_)) ptr_ = (ptr_ + 1) & 0x7F;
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
void Mpu6050::load_and_drive() {
    out_ = regs_.bus_read(ptr_);
    ++counts_.bytes_read;
    if (mpu::Registers::advances(ptr_)) ptr_ = (ptr_ + 1) & 0x7F;
    phase_ = Phase::Transmit;
    bits_ = 0;
    pull_sda(!(out_ & 0x80));
}

}  // namespace vardo::sim
