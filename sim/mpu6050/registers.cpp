#include "sim/mpu6050/registers.h"

namespace vardo::sim::mpu {

void Registers::reset() {
    r_.fill(0);
    r_[PWR_MGMT_1] = kPwrMgmt1Reset;
    r_[WHO_AM_I] = identity_;
    fifo_.clear();
}

bool Registers::read_only(uint8_t reg) {
    return reg == I2C_MST_STATUS || reg == DMP_INT_STATUS || reg == INT_STATUS ||
           (reg >= ACCEL_XOUT_H && reg <= EXT_SENS_DATA_23) || reg == FIFO_COUNTH ||
           reg == FIFO_COUNTL || reg == WHO_AM_I || reg > WHO_AM_I;
}

void Registers::sync_fifo_count() {
    r_[FIFO_COUNTH] = static_cast<uint8_t>(fifo_.size() >> 8);
    r_[FIFO_COUNTL] = static_cast<uint8_t>(fifo_.size());
}

void Registers::fifo_push(uint8_t byte) {
    if (fifo_.size() >= kFifoSize) {
        fifo_.pop_front();
        r_[INT_STATUS] |= kIntFifoOverflow;
    }
    fifo_.push_back(byte);
    sync_fifo_count();
}

// Banks beyond the eight that exist read as 0 and take no writes.
uint8_t* Registers::mem_cell() {
    unsigned bank = r_[BANK_SEL] & 0x1F;
    if (bank >= kMemBanks) return nullptr;
    return &mem_[bank][r_[MEM_START_ADDR]];
}

// The address wraps within its bank.
void Registers::advance_mem() {
    r_[MEM_START_ADDR] = static_cast<uint8_t>(r_[MEM_START_ADDR] + 1);
}

uint8_t Registers::bus_read(uint8_t reg) {
    reg &= 0x7F;
    switch (reg) {
        case FIFO_R_W: {
            if (fifo_.empty()) return 0;
            uint8_t v = fifo_.front();
            fifo_.pop_front();
            sync_fifo_count();
            return v;
        }
        case MEM_R_W: {
            uint8_t* c = mem_cell();
            uint8_t v = c ? *c : 0;
            advance_mem();
            return v;
        }
        case INT_STATUS: {
            uint8_t v = r_[INT_STATUS];
            r_[INT_STATUS] = 0;  // cleared by reading
            return v;
        }
        default:
            return r_[reg];
    }
}

void Registers::bus_write(uint8_t reg, uint8_t value) {
    reg &= 0x7F;
    if (read_only(reg)) return;
    switch (reg) {
        case FIFO_R_W:
            fifo_push(value);
            break;
        case MEM_R_W:
            if (uint8_t* c = mem_cell()) *c = value;
            advance_mem();
            break;
        case USER_CTRL:
            if (value & kUserFifoReset) fifo_clear(), sync_fifo_count();
            r_[reg] =
                value & static_cast<uint8_t>(~(kUserFifoReset | kUserDmpReset | kUserSigReset));
            break;
        case PWR_MGMT_1:
            if (value & kPwrDeviceReset) {
                reset();
            } else {
                r_[reg] = value;
            }
            break;
        default:
            r_[reg] = value;
            break;
    }
    if (after_write) after_write(reg, value);
}

}  // namespace vardo::sim::mpu
