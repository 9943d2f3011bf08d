// The DMP driver on a board with the MPU-6050 model at its bus pins: the memory writes and
// FIFO resets the bus carried, in order and by key name; the chip's memory; a FIFO that
// only the test fills.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/fw_inv_mpu_fixture.h"

#include "BALANCE/DMP/inv_mpu_dmp_motion_driver.h"

namespace vardo::test {

// The sensor driver's fixture: the board, the chip and the bus transfers it saw.
using namespace inv_mpu;

using Bytes = std::vector<uint8_t>;

// The DMP memory keys: addresses (bank << 8 | offset) in the processor's memory.
namespace key {
constexpr uint16_t D_0_104 = 104, D_1_36 = 292, D_1_40 = 296, D_1_44 = 300, D_1_72 = 328,
                   D_1_79 = 335, D_1_88 = 344, D_1_90 = 346, D_1_92 = 348, DMP_TAP_THX = 468,
                   DMP_TAP_THY = 472, D_1_218 = 474, DMP_TAP_THZ = 476, DMP_TAPW_MIN = 478,
                   D_0_22 = 534, D_ACCEL_BIAS = 660, D_PEDSTD_STEPCTR = 864, D_PEDSTD_TIMECTR = 964,
                   D_EXT_GYRO_BIAS_X = 976, D_EXT_GYRO_BIAS_Y = 980, D_EXT_GYRO_BIAS_Z = 984,
                   FCFG_1 = 1062, FCFG_2 = 1066, FCFG_7 = 1073, FCFG_3 = 1088,
                   CFG_MOTION_BIAS = 1208, CFG_ANDROID_ORIENT_INT = 1853, CFG_20 = 2224,
                   CFG_FIFO_ON_EVENT = 2690, CFG_LP_QUAT = 2712, CFG_8 = 2718,
                   CFG_GYRO_RAW_DATA = 2722, CFG_15 = 2727, CFG_27 = 2742, CFG_6 = 2753;
}  // namespace key

inline std::string key_name(uint16_t addr) {
    static const struct {
        uint16_t addr;
        const char* name;
    } names[] = {
        {key::D_0_104, "D_0_104"},
        {key::D_1_36, "D_1_36"},
        {key::D_1_40, "D_1_40"},
        {key::D_1_44, "D_1_44"},
        {key::D_1_72, "D_1_72"},
        {key::D_1_79, "D_1_79"},
        {key::D_1_88, "D_1_88"},
        {key::D_1_90, "D_1_90"},
        {key::D_1_92, "D_1_92"},
        {key::DMP_TAP_THX, "DMP_TAP_THX"},
        {key::DMP_TAP_THY, "DMP_TAP_THY"},
        {key::D_1_218, "D_1_218"},
        {key::DMP_TAP_THZ, "DMP_TAP_THZ"},
        {key::DMP_TAPW_MIN, "DMP_TAPW_MIN"},
        {key::D_0_22, "D_0_22"},
        {key::D_ACCEL_BIAS, "D_ACCEL_BIAS"},
        {key::D_PEDSTD_STEPCTR, "D_PEDSTD_STEPCTR"},
        {key::D_PEDSTD_TIMECTR, "D_PEDSTD_TIMECTR"},
        {key::D_EXT_GYRO_BIAS_X, "D_EXT_GYRO_BIAS_X"},
        {key::D_EXT_GYRO_BIAS_Y, "D_EXT_GYRO_BIAS_Y"},
        {key::D_EXT_GYRO_BIAS_Z, "D_EXT_GYRO_BIAS_Z"},
        {key::FCFG_1, "FCFG_1"},
        {key::FCFG_2, "FCFG_2"},
        {key::FCFG_7, "FCFG_7"},
        {key::FCFG_3, "FCFG_3"},
        {key::CFG_MOTION_BIAS, "CFG_MOTION_BIAS"},
        {key::CFG_ANDROID_ORIENT_INT, "CFG_ANDROID_ORIENT_INT"},
        {key::CFG_20, "CFG_20"},
        {key::CFG_FIFO_ON_EVENT, "CFG_FIFO_ON_EVENT"},
        {key::CFG_LP_QUAT, "CFG_LP_QUAT"},
        {key::CFG_8, "CFG_8"},
        {key::CFG_GYRO_RAW_DATA, "CFG_GYRO_RAW_DATA"},
        {key::CFG_15, "CFG_15"},
        {key::CFG_27, "CFG_27"},
        {key::CFG_6, "CFG_6"},
    };
    for (const auto& n : names)
        if (n.addr == addr) return n.name;
    char b[16];
    std::snprintf(b, sizeof b, "mem 0x%04X", addr);
    return b;
}

// "CFG_15 <- A3 C0 ...": a memory write as the tests spell it.
inline std::string mem_write(uint16_t addr, const Bytes& bytes) {
    std::string s = key_name(addr) + " <-";
    for (uint8_t b : bytes) s += " " + hex(b);
    return s;
}
inline const std::string kFifoReset = "FIFO reset";

class DmpTest : public InvMpuTest {
  protected:
    void SetUp() override {
        InvMpuTest::SetUp();
        init();  // gyro and accel on, +-2 g
    }

    // What the bus carried since the monitor was last emptied, as DMP memory writes
    // (bank select, then the data port) and FIFO resets (USER_CTRL with FIFO_RST); any other
    // write to the memory registers, an unfinished write or a refused transfer is listed raw.
    // Other register traffic (the resets' interrupt and FIFO-enable writes, reads) is left out.
    std::vector<std::string> dmp_writes() {
        std::vector<std::string> out;
        const std::vector<Xfer> x = xfers();
        for (size_t i = 0; i < x.size(); ++i) {
            const Xfer& t = x[i];
            if (t.refused) {
                out.push_back(to_text(t));
            } else if (t.dir == 'W' && t.reg == 0x6D) {
                const bool paired = t.data.size() == 2 && i + 1 < x.size() && x[i + 1].dir == 'W' &&
                                    x[i + 1].reg == 0x6F && !x[i + 1].refused;
                if (!paired) {
                    out.push_back(to_text(t));
                    continue;
                }
                out.push_back(
                    mem_write(static_cast<uint16_t>(t.data[0] << 8 | t.data[1]), x[i + 1].data));
                ++i;
            } else if (t.dir == 'W' && t.reg == 0x6F) {
                out.push_back(to_text(t));
            } else if (t.dir == 'W' && t.reg == 0x6A && !t.data.empty() && (t.data[0] & 0x04)) {
                out.push_back(kFifoReset);
            }
        }
        return out;
    }

    // The chip's memory.
    Bytes mem(uint16_t addr, size_t n) {
        Bytes b;
        for (size_t i = 0; i < n; ++i) b.push_back(regs().mem_at(static_cast<uint16_t>(addr + i)));
        return b;
    }

    // The driver's DMP switch on with a one-chunk program started at 0x0000, which the chip's
    // processor does not run: the FIFO holds only what the test puts into it.
    void dmp_on_quiet() {
        static const uint8_t program[16] = {};
        if (!program_loaded_) {
            ASSERT_EQ(mpu_load_firmware(sizeof program, program, 0x0000, 200), 0);
            program_loaded_ = true;
        }
        ASSERT_EQ(mpu_set_dmp_state(1), 0);
        ASSERT_EQ(regs().fifo_size(), 0u);
        clear();
    }
    void push(const Bytes& bytes) {
        for (uint8_t b : bytes) regs().fifo_push(b);
    }

  private:
    bool program_loaded_ = false;
};

}  // namespace vardo::test
