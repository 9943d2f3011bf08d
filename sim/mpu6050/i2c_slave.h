// The MPU-6050's two-wire interface at its pins: a slave that sees only the levels of SCL
// and SDA and the time, answers by pulling SDA low (open drain) and never stretches the
// clock. It detects start, repeated start and stop, matches its address, acknowledges,
// keeps the register pointer (moved on after every access except at the data ports that
// do not advance) and hands each data byte to the register file behind it through Target.
//
// Also here, because they live between the pins and the register file: the board's pull-up
// resistors on both lines, the bus faults (no device, a refused byte, SDA stuck low, no
// pull-ups), the bus timing the chip requires of the master (bus_timing.h) and SDA contention.
//
// It pulls SDA as the pin's Device source: two slaves on one bus share that source, which
// holds while only the addressed one answers.
#pragma once

#include <cstdint>

#include "sim/mcu/board.h"
#include "sim/mpu6050/bus_timing.h"

namespace vardo::sim::mpu {

class I2cSlave {
  public:
    // What sits behind the interface: the chip's register file.
    class Target {
      public:
        virtual ~Target() = default;
        // Answers nothing (e.g. starting up after a device reset).
        virtual bool busy() const = 0;
        // A data byte the master wrote to register `reg`, and the byte it reads from `reg`.
        virtual void write(uint8_t reg, uint8_t value) = 0;
        virtual uint8_t read(uint8_t reg) = 0;
        // Whether the register pointer moves on after an access of `reg`.
        virtual bool advances(uint8_t reg) const = 0;
    };

    I2cSlave(Board& b, PinId scl, PinId sda, uint8_t address, Target& target,
             bool board_pullups = true);
    ~I2cSlave();
    I2cSlave(const I2cSlave&) = delete;
    I2cSlave& operator=(const I2cSlave&) = delete;

    BusTiming& timing() { return timing_; }
    // Register pointer: where the next access goes.
    uint8_t pointer() const { return ptr_; }
    // Starts seen (a repeated start does not count): numbers the transactions.
    uint64_t starts() const { return starts_; }

    // ---- board and faults
    // The external pull-ups (without them the lines float to whatever the MCU's internal
    // pull selects).
    void set_board_pullups(bool on);
    // Never acknowledges anything: no device on the bus.
    void set_absent(bool on) { absent_ = on; }
    // Refuses the k-th byte of every transaction (1 = the address byte; the count runs from
    // a start to a stop across repeated starts); 0 = no refusal. The refused byte is not
    // taken and the device drops out until the next start.
    void set_nack_at_byte(int k) { nack_at_ = k; }
    // Refuses the address byte of the n-th transaction from now (n = 1: the next one); once.
    // 0 cancels.
    void nack_transaction(int n) { nack_start_ = n > 0 ? starts_ + static_cast<uint64_t>(n) : 0; }
    // SDA held low by force (a device stuck in the middle of a byte).
    void set_sda_stuck_low(bool on);

    // ---- bus discipline
    // The MCU driving SDA high (push-pull) while the slave pulls it low. Recorded always;
    // with fatal set, the first one is a model error (SimFault).
    struct Contention {
        uint64_t count = 0;
        Ticks first_at = 0;
        Ticks longest = 0;  // ticks
    };
    const Contention& contention() const { return contention_; }
    void set_contention_fatal(bool on) { contention_fatal_ = on; }

    // What went through to the target.
    struct Counts {
        uint64_t transactions = 0;  // address bytes acknowledged
        uint64_t bytes_written = 0;
        uint64_t bytes_read = 0;
    };
    const Counts& counts() const { return counts_; }

  private:
    enum class Phase { Idle, Receive, AckOut, Transmit, AckIn };
    void on_scl(bool level);
    void on_sda(bool level);
    void pull_sda(bool low);
    void contention_seen();
    void byte_received();
    void load_and_drive();

    Board& b_;
    const PinId scl_, sda_;
    const uint8_t address_;
    Target& target_;
    BusTiming timing_{b_};

    Phase phase_ = Phase::Idle;
    bool in_transaction_ = false;
    bool expect_address_ = false;
    bool expect_pointer_ = false;
    bool reading_ = false;
    bool master_acked_ = false;
    bool pulling_low_ = false;
    bool nack_this_address_ = false;
    int bits_ = 0;
    uint8_t shift_ = 0;
    uint8_t out_ = 0;
    int byte_index_ = 0;
    uint8_t ptr_ = 0;
    uint64_t starts_ = 0;
    uint64_t nack_start_ = 0;

    bool absent_ = false;
    int nack_at_ = 0;
    bool contention_fatal_ = false;
    Contention contention_;
    Ticks contention_since_ = kNever;
    Counts counts_;
    // Its ears on SCL and SDA, gone with it. Last, so that they go first; the board must
    // outlive the slave.
    PinSubscription scl_heard_, sda_heard_;
};

}  // namespace vardo::sim::mpu
