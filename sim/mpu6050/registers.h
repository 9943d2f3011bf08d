// The MPU-6050's register file as the bus sees it: register names and bits of the register
// map, reset values and the factory data a device reset restores, read-only registers, the
// 1024-byte FIFO behind FIFO_R_W and the banked on-chip memory behind MEM_R_W.
//
// The register file knows only storage and the rules of the two data ports; what a write
// sets in motion (reset, sleep, sampling, interrupts, the motion processor) is the chip's
// (sim/mpu6050/mpu6050.h), which hears every access through Registers::Observer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace vardo::sim::mpu {

// Register numbers the model gives a meaning to.
enum Reg : uint8_t {
    XG_OFFS_TC = 0x00,
    X_FINE_GAIN = 0x03,
    Y_FINE_GAIN = 0x04,
    Z_FINE_GAIN = 0x05,
    XA_OFFS_H = 0x06,
    XA_OFFS_L = 0x07,
    YA_OFFS_H = 0x08,
    YA_OFFS_L = 0x09,
    ZA_OFFS_H = 0x0A,
    ZA_OFFS_L = 0x0B,
    PRODUCT_ID = 0x0C,
    SELF_TEST_X = 0x0D,
    SELF_TEST_Y = 0x0E,
    SELF_TEST_Z = 0x0F,
    SELF_TEST_A = 0x10,
    XG_OFFS_USRH = 0x13,
    SMPLRT_DIV = 0x19,
    CONFIG = 0x1A,
    GYRO_CONFIG = 0x1B,
    ACCEL_CONFIG = 0x1C,
    MOT_THR = 0x1F,
    MOT_DUR = 0x20,
    FIFO_EN = 0x23,
    I2C_MST_CTRL = 0x24,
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
    MOT_DETECT_STATUS = 0x61,
    SIGNAL_PATH_RESET = 0x68,
    MOT_DETECT_CTRL = 0x69,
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
constexpr uint8_t kPwrMgmt1Reset = 0x40;  // asleep, internal oscillator
constexpr size_t kFifoSize = 1024;
// On-chip memory: 16 banks of 256 bytes (4 KiB), more than the 3062-byte program needs.
// BANK_SEL's low five bits select the bank; banks beyond these read 0 and take no writes.
constexpr int kMemBanks = 16;
constexpr int kBankSize = 256;
constexpr int kMemSize = kMemBanks * kBankSize;

// ---- bits
// INT_ENABLE / INT_STATUS
constexpr uint8_t kIntDataReady = 1u << 0;
constexpr uint8_t kIntDmp = 1u << 1;
constexpr uint8_t kIntI2cMst = 1u << 3;
constexpr uint8_t kIntFifoOverflow = 1u << 4;
constexpr uint8_t kIntMotion = 1u << 6;
// INT_PIN_CFG
constexpr uint8_t kPinActiveLow = 1u << 7;
constexpr uint8_t kPinOpenDrain = 1u << 6;
constexpr uint8_t kPinLatch = 1u << 5;
constexpr uint8_t kPinAnyReadClears = 1u << 4;
// USER_CTRL
constexpr uint8_t kUserDmpEnable = 1u << 7;
constexpr uint8_t kUserFifoEnable = 1u << 6;
constexpr uint8_t kUserDmpReset = 1u << 3;   // clears itself
constexpr uint8_t kUserFifoReset = 1u << 2;  // clears itself
constexpr uint8_t kUserSigReset = 1u << 0;   // clears itself
// PWR_MGMT_1
constexpr uint8_t kPwrDeviceReset = 1u << 7;  // clears itself
constexpr uint8_t kPwrSleep = 1u << 6;
constexpr uint8_t kPwrCycle = 1u << 5;
constexpr uint8_t kPwrTempDisable = 1u << 3;
// FIFO_EN
constexpr uint8_t kFifoTemp = 1u << 7;
constexpr uint8_t kFifoXg = 1u << 6;
constexpr uint8_t kFifoYg = 1u << 5;
constexpr uint8_t kFifoZg = 1u << 4;
constexpr uint8_t kFifoAccel = 1u << 3;

// What a part carries from the factory, restored by every device reset: its identity, the
// product revision (the low bit of each accelerometer offset low byte, and PRODUCT_ID), the
// accelerometer offsets trimmed at the factory, the fine-gain bytes and the self-test codes.
struct Factory {
    uint8_t who_am_i = kWhoAmI;
    // Offsets, big-endian, 0x06..0x0B. Bit 0 of 0x07, 0x09, 0x0B: the revision bits
    // (x, y, z) = (0, 1, 0) reads as revision 2, a full-sensitivity part.
    std::array<uint8_t, 6> accel_offs = {0xFA, 0x1C, 0x02, 0x85, 0x04, 0x62};
    std::array<uint8_t, 3> fine_gain = {0x00, 0x00, 0x00};
    uint8_t product_id = 0x08;  // revision in the low nibble: 4 = half sensitivity
    // Self-test codes 0x0D..0x10: gyro code in bits 4:0 of 0x0D..0x0F; accelerometer code
    // bits 4:2 in bits 7:5 of 0x0D..0x0F, bits 1:0 in 0x10 (x 5:4, y 3:2, z 1:0).
    std::array<uint8_t, 4> self_test = {0x6D, 0x8F, 0x51, 0x69};
};

class Registers {
  public:
    // Hears what a bus access did (the chip's behaviour hangs off these).
    class Observer {
      public:
        virtual ~Observer() = default;
        // After a bus write took effect; `old` is the register's value before it.
        virtual void after_write(uint8_t reg, uint8_t old, uint8_t value) = 0;
        // After a bus read of `reg` returned its byte.
        virtual void after_read(uint8_t reg) = 0;
    };

    Registers() { reset(); }

    // Power-on state, also what a device reset does: reset values, the factory data, the
    // FIFO emptied, the on-chip memory cleared.
    void reset();

    // A bus access: reads may have side effects (FIFO pop, memory address advance,
    // INT_STATUS cleared); writes to read-only registers are dropped.
    uint8_t bus_read(uint8_t reg);
    void bus_write(uint8_t reg, uint8_t value);
    // Whether the register pointer moves on after an access of this register.
    static bool advances(uint8_t reg) { return reg != FIFO_R_W && reg != MEM_R_W; }
    static bool read_only(uint8_t reg);

    // The device's own view, no side effects: what the chip and tests set and see.
    uint8_t get(uint8_t reg) const { return r_[reg & 0x7F]; }
    void set(uint8_t reg, uint8_t value) { r_[reg & 0x7F] = value; }
    uint16_t get16(uint8_t reg) const {
        return static_cast<uint16_t>(r_[reg & 0x7F] << 8 | r_[(reg + 1) & 0x7F]);
    }
    void set16(uint8_t reg, int v) {
        r_[reg & 0x7F] = static_cast<uint8_t>(v >> 8);
        r_[(reg + 1) & 0x7F] = static_cast<uint8_t>(v);
    }

    // The factory data; applied now and at every device reset.
    const Factory& factory() const { return factory_; }
    void set_factory(const Factory& f);
    // What WHO_AM_I reads (0x68 for a genuine part). Survives a device reset.
    void set_identity(uint8_t id) {
        factory_.who_am_i = id;
        r_[WHO_AM_I] = id;
    }

    // ---- FIFO: bytes in arrival order. A push beyond its size drops the oldest and flags
    // the overflow in INT_STATUS. Reading it empty repeats the byte read last.
    void fifo_push(uint8_t byte);
    size_t fifo_size() const { return fifo_count_; }
    uint8_t fifo_at(size_t i) const { return fifo_[(fifo_head_ + i) % kFifoSize]; }
    void fifo_clear() {
        fifo_head_ = 0;
        fifo_count_ = 0;
    }
    // Set once the FIFO overflowed; the chip raises its interrupt.
    bool take_overflow() {
        const bool o = overflowed_;
        overflowed_ = false;
        return o;
    }

    // ---- on-chip memory, byte-addressed (bank << 8 | offset)
    uint8_t mem(int bank, int addr) const { return mem_[(bank * kBankSize + addr) % kMemSize]; }
    void set_mem(int bank, int addr, uint8_t v) { mem_[(bank * kBankSize + addr) % kMemSize] = v; }
    uint8_t mem_at(uint16_t a) const { return a < kMemSize ? mem_[a] : 0; }
    void set_mem_at(uint16_t a, uint8_t v) {
        if (a < kMemSize) mem_[a] = v;
    }
    // The address the next MEM_R_W access reaches (bank << 8 | offset).
    uint16_t mem_address() const {
        return static_cast<uint16_t>((r_[BANK_SEL] & 0x1F) << 8 | r_[MEM_START_ADDR]);
    }

    void set_observer(Observer* o) { observer_ = o; }

  private:
    void sync_fifo_count();
    void apply_factory();

    std::array<uint8_t, 128> r_{};
    std::array<uint8_t, kFifoSize> fifo_{};
    size_t fifo_head_ = 0, fifo_count_ = 0;
    uint8_t fifo_last_ = 0;
    bool overflowed_ = false;
    std::array<uint8_t, kMemSize> mem_{};
    Factory factory_;
    Observer* observer_ = nullptr;
};

}  // namespace vardo::sim::mpu
