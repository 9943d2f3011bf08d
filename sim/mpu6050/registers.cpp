/*
 * Stores the registers, the FIFO ring and the banked memory, and applies the side effects of bus
 * accesses. bus_read and bus_write first update this storage and then call the observer, so the
 * chip reacts to a finished access. The FIFO count is kept twice, as fifo_count_ and in the two
 * count registers, which sync_fifo_count brings up to date after a change.
 */
#include "sim/mpu6050/registers.h"

namespace vardo::sim::mpu {

namespace {

// Registers whose value is the chip's to set: status, outputs, counts, identity.
constexpr std::array<bool, 128> make_read_only() {
    std::array<bool, 128> ro{};
    for (int r = ACCEL_XOUT_H; r <= EXT_SENS_DATA_23; ++r) ro[r] = true;
    for (int r = WHO_AM_I; r < 128; ++r) ro[r] = true;
    for (int r : {I2C_MST_STATUS, DMP_INT_STATUS, INT_STATUS, MOT_DETECT_STATUS, FIFO_COUNTH,
                  FIFO_COUNTL, PRODUCT_ID})
        ro[r] = true;
    return ro;
}
constexpr std::array<bool, 128> kReadOnly = make_read_only();

}  // namespace

bool Registers::read_only(uint8_t reg) {
    return kReadOnly[reg & 0x7F];
}

void Registers::reset() {
    // Comes first, as the power and factory values are laid over the zeros. It also zeroes the
    // count registers, which fifo_clear leaves alone.
    r_.fill(0);
    r_[PWR_MGMT_1] = kPwrMgmt1Reset;
    fifo_clear();
    fifo_last_ = 0;
    overflowed_ = false;
    mem_.fill(0);
    apply_factory();
}

void Registers::set_factory(const Factory& f) {
    factory_ = f;
    apply_factory();
}

void Registers::apply_factory() {
    r_[WHO_AM_I] = factory_.who_am_i;
    for (int i = 0; i < 6; ++i) r_[XA_OFFS_H + i] = factory_.accel_offs[i];
    for (int i = 0; i < 3; ++i) r_[X_FINE_GAIN + i] = factory_.fine_gain[i];
    r_[PRODUCT_ID] = factory_.product_id;
    for (int i = 0; i < 4; ++i) r_[SELF_TEST_X + i] = factory_.self_test[i];
}

void Registers::sync_fifo_count() {
    // High byte first: a full FIFO of 1024 bytes reads 0x04, 0x00.
    r_[FIFO_COUNTH] = static_cast<uint8_t>(fifo_count_ >> 8);
    r_[FIFO_COUNTL] = static_cast<uint8_t>(fifo_count_);
}

void Registers::fifo_push(uint8_t byte) {
    if (fifo_count_ == kFifoSize) {
        // Dropping the oldest byte frees the slot the new one takes. With head 0 and 1024 bytes,
        // head becomes 1 and the count 1023, so the write goes to (1 + 1023) % 1024 = 0.
        fifo_head_ = (fifo_head_ + 1) % kFifoSize;
        --fifo_count_;
        r_[INT_STATUS] |= kIntFifoOverflow;
        overflowed_ = true;
    }
    fifo_[(fifo_head_ + fifo_count_) % kFifoSize] = byte;
    ++fifo_count_;
    sync_fifo_count();
}

uint8_t Registers::bus_read(uint8_t reg) {
    reg &= 0x7F;
    uint8_t v;
    switch (reg) {
        case FIFO_R_W:
            if (fifo_count_ > 0) {
                fifo_last_ = fifo_[fifo_head_];
                fifo_head_ = (fifo_head_ + 1) % kFifoSize;
                --fifo_count_;
                sync_fifo_count();
            }
            v = fifo_last_;
            break;
        case MEM_R_W:
            v = mem_at(mem_address());
            // The cast wraps 0xFF to 0x00 and BANK_SEL stays, so a long read goes round the same
            // bank until the master selects another.
            r_[MEM_START_ADDR] = static_cast<uint8_t>(r_[MEM_START_ADDR] + 1);  // within the bank
            break;
        case INT_STATUS:
            v = r_[INT_STATUS];
            r_[INT_STATUS] = 0;  // cleared by reading
            break;
        case DMP_INT_STATUS:
            v = r_[DMP_INT_STATUS];
            r_[DMP_INT_STATUS] = 0;
            break;
        default:
            v = r_[reg];
            break;
    }
    if (observer_) observer_->after_read(reg);
    return v;
}

void Registers::bus_write(uint8_t reg, uint8_t value) {
    reg &= 0x7F;
    // Returns before the observer is called, so a dropped write has no effect on the chip either.
    if (read_only(reg)) return;
    // Taken before the switch changes the register; the observer compares it with the new value to
    // find bits that changed.
    const uint8_t old = r_[reg];
    switch (reg) {
        case FIFO_R_W:
            fifo_push(value);
            break;
        case MEM_R_W:
            set_mem_at(mem_address(), value);
            r_[MEM_START_ADDR] = static_cast<uint8_t>(r_[MEM_START_ADDR] + 1);
            break;
        case USER_CTRL:
            // FIFO_RESET acts while the same write leaves the FIFO disabled.
            if ((value & kUserFifoReset) && !(value & kUserFifoEnable)) {
                fifo_clear();
                sync_fifo_count();
            }
            // The reset bits are not stored, but the observer still gets them in value: writing
            // 0x88 stores 0x80, and the chip sees both the enable and the reset.
            r_[reg] =
                value & static_cast<uint8_t>(~(kUserFifoReset | kUserDmpReset | kUserSigReset));
            break;
        case PWR_MGMT_1:
            r_[reg] = value & static_cast<uint8_t>(~kPwrDeviceReset);
            break;
        case SIGNAL_PATH_RESET:
            break;  // write-only strobes
        default:
            r_[reg] = value;
            break;
    }
    if (observer_) observer_->after_write(reg, old, value);
}

}  // namespace vardo::sim::mpu
