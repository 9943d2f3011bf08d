// The MPU-6050 at its pins: an I2C slave that sees only the levels of SCL and SDA, answers
// by pulling SDA low (open drain) and never stretches the clock, in front of the register
// file. The board's pull-up resistors on both lines come with it, as on a sensor breakout.
#pragma once

#include <cstdint>
#include <memory>

#include "sim/mcu/board.h"
#include "sim/mpu6050/i2c_monitor.h"
#include "sim/mpu6050/registers.h"

namespace vardo::sim {

class Mpu6050 {
  public:
    static constexpr PinId kScl{PB, 8};
    static constexpr PinId kSda{PB, 9};
    static constexpr uint8_t kAddress = 0x68;  // AD0 low

    explicit Mpu6050(Board& b, bool board_pullups = true);
    ~Mpu6050();
    Mpu6050(const Mpu6050&) = delete;
    Mpu6050& operator=(const Mpu6050&) = delete;

    mpu::Registers& regs() { return regs_; }
    I2cMonitor& monitor() { return *monitor_; }

    // Register pointer: where the next access goes.
    uint8_t pointer() const { return ptr_; }

    // ---- board and faults
    // The external pull-ups (a scenario can remove them; the lines then float to whatever
    // the MCU's internal pull selects).
    void set_board_pullups(bool on);
    // Never acknowledges anything: no device on the bus.
    void set_absent(bool on) { absent_ = on; }
    // Refuses the k-th byte of every transaction (1 = the address byte; the count runs from
    // a start to a stop across repeated starts); 0 = no refusal. The refused byte is not
    // taken and the device drops out until the next start.
    void set_nack_at_byte(int k) { nack_at_ = k; }
    // SDA held low by force (a device stuck in the middle of a byte).
    void set_sda_stuck_low(bool on);
    // What WHO_AM_I reads.
    void set_identity(uint8_t id) { regs_.set_identity(id); }

    // Counts of what reached the register file.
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
    void byte_received();
    void load_and_drive();

    Board& b_;
    std::shared_ptr<Mpu6050*> self_;
    std::unique_ptr<I2cMonitor> monitor_;
    mpu::Registers regs_;

    Phase phase_ = Phase::Idle;
    bool in_transaction_ = false;
    bool expect_address_ = false;
    bool expect_pointer_ = false;
    bool reading_ = false;
    bool ack_ = false;  // answer chosen for the byte just received
    bool master_acked_ = false;
    int bits_ = 0;
    uint8_t shift_ = 0;
    uint8_t out_ = 0;
    int byte_index_ = 0;
    uint8_t ptr_ = 0;

    bool absent_ = false;
    int nack_at_ = 0;
    Counts counts_;
};

}  // namespace vardo::sim
