// The MPU-6050's register file as the bus sees it: reset values, read-only registers, the
// FIFO behind FIFO_R_W and the banked on-chip memory behind MEM_R_W.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>

namespace vardo::sim::mpu {

// Register numbers the model gives a meaning to.
enum Reg : uint8_t {
    SELF_TEST_X = 0x0D,
    SMPLRT_DIV = 0x19,
    CONFIG = 0x1A,
    GYRO_CONFIG = 0x1B,
    ACCEL_CONFIG = 0x1C,
    FIFO_EN = 0x23,
    I2C_MST_STATUS = 0x36,
    INT_PIN_CFG = 0x37,
    INT_ENABLE = 0x38,
    DMP_INT_STATUS = 0x39,
    INT_STATUS = 0x3A,
    ACCEL_XOUT_H = 0x3B,
    TEMP_OUT_H = 0x41,
    GYRO_XOUT_H = 0x43,
    EXT_SENS_DATA_00 = 0x49,
    EXT_SENS_DATA_23 = 0x60,
    USER_CTRL = 0x6A,
    PWR_MGMT_1 = 0x6B,
    PWR_MGMT_2 = 0x6C,
    BANK_SEL = 0x6D,
    MEM_START_ADDR = 0x6E,
    MEM_R_W = 0x6F,
    PRGM_START_H = 0x70,
    PRGM_START_L = 0x71,
    FIFO_COUNTH = 0x72,
    FIFO_COUNTL = 0x73,
    FIFO_R_W = 0x74,
    WHO_AM_I = 0x75,
};

constexpr uint8_t kWhoAmI = 0x68;
constexpr uint8_t kPwrMgmt1Reset = 0x40;  // asleep
constexpr size_t kFifoSize = 1024;
constexpr int kMemBanks = 8;
constexpr int kBankSize = 256;

// Bits the register file acts on.
constexpr uint8_t kIntFifoOverflow = 1u << 4;  // INT_STATUS
constexpr uint8_t kUserFifoReset = 1u << 2;    // USER_CTRL, clears itself
constexpr uint8_t kUserDmpReset = 1u << 3;     // USER_CTRL, clears itself
constexpr uint8_t kUserSigReset = 1u << 0;     // USER_CTRL, clears itself
constexpr uint8_t kPwrDeviceReset = 1u << 7;   // PWR_MGMT_1, clears itself

class Registers {
  public:
    Registers() { reset(); }

    // Power-on state (also what DEVICE_RESET does). The identity survives it.
    void reset();

    // A bus access: reads may have side effects (FIFO pop, memory pointer advance).
    uint8_t bus_read(uint8_t reg);
    void bus_write(uint8_t reg, uint8_t value);
    // Whether the register pointer moves on after an access of this register.
    static bool advances(uint8_t reg) { return reg != FIFO_R_W && reg != MEM_R_W; }
    static bool read_only(uint8_t reg);

    // The device's own view, no side effects: what the sensor core and tests set and see.
    uint8_t get(uint8_t reg) const { return r_[reg & 0x7F]; }
    void set(uint8_t reg, uint8_t value) { r_[reg & 0x7F] = value; }

    // What WHO_AM_I reads (0x68 for a genuine part).
    void set_identity(uint8_t id) {
        identity_ = id;
        r_[WHO_AM_I] = id;
    }

    // FIFO: bytes in arrival order. A push beyond its size drops the oldest and flags the
    // overflow in INT_STATUS.
    void fifo_push(uint8_t byte);
    const std::deque<uint8_t>& fifo() const { return fifo_; }
    void fifo_clear() { fifo_.clear(); }

    // On-chip memory: 8 banks of 256 bytes; BANK_SEL and MEM_START_ADDR point into it.
    uint8_t mem(int bank, int addr) const { return mem_[bank][addr]; }
    void set_mem(int bank, int addr, uint8_t v) { mem_[bank][addr] = v; }

    // Called after every bus write has taken effect (for the motion processor's model).
    std::function<void(uint8_t reg, uint8_t value)> after_write;

  private:
    void sync_fifo_count();
    uint8_t* mem_cell();
    void advance_mem();

    std::array<uint8_t, 128> r_{};
    std::deque<uint8_t> fifo_;
    std::array<std::array<uint8_t, kBankSize>, kMemBanks> mem_{};
    uint8_t identity_ = kWhoAmI;
};

}  // namespace vardo::sim::mpu
