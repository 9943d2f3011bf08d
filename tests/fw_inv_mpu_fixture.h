// The motion sensor driver on a board with the MPU-6050 model at its bus pins: the register
// transfers the bus carried (decoded from the pins by the bus monitor), expected-transfer
// tables compared row by row, and a chip that refuses one chosen transfer.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/i2c_fixture.h"

#include "BALANCE/DMP/inv_mpu.h"
#include "sim/mpu6050/i2c_monitor.h"

namespace vardo::test::inv_mpu {

// One register transfer as the pins carried it: a write (address, register, bytes) or a
// read (address, register, then a repeated start and the bytes the chip sent).
struct Xfer {
    char dir = '?';  // 'W', 'R'; '?' for anything else
    uint8_t addr = 0;
    uint8_t reg = 0;
    std::vector<uint8_t> data;
    bool refused = false;  // a byte the master sent was not acknowledged
    sim::Ticks start = 0, stop = 0;
};

inline std::vector<Xfer> transfers_of(const std::vector<sim::I2cEvent>& ev) {
    enum Stage { Addr, Reg, WriteData, ReadAddr, ReadData, Done };
    std::vector<Xfer> out;
    Xfer cur;
    Stage stage = Done;
    for (const auto& e : ev) {
        switch (e.kind) {
            case sim::I2cEvent::Start:
                cur = Xfer{};
                cur.start = e.at;
                stage = Addr;
                break;
            case sim::I2cEvent::RepeatedStart:
                stage = ReadAddr;
                break;
            case sim::I2cEvent::Stop:
                cur.stop = e.at;
                if (stage != Done) out.push_back(cur);
                stage = Done;
                break;
            case sim::I2cEvent::Byte:
                switch (stage) {
                    case Addr:
                        cur.addr = e.value >> 1;
                        cur.dir = (e.value & 1) ? '?' : 'W';
                        cur.refused |= !e.acked;
                        stage = (e.value & 1) ? ReadData : Reg;
                        break;
                    case Reg:
                        cur.reg = e.value;
                        cur.refused |= !e.acked;
                        stage = WriteData;
                        break;
                    case WriteData:
                        cur.data.push_back(e.value);
                        cur.refused |= !e.acked;
                        break;
                    case ReadAddr:
                        cur.dir = (e.value & 1) ? 'R' : '?';
                        cur.refused |= !e.acked || (e.value >> 1) != cur.addr;
                        stage = ReadData;
                        break;
                    case ReadData:
                        cur.data.push_back(e.value);
                        break;
                    case Done:
                        break;
                }
                break;
        }
    }
    return out;
}

inline std::string hex(uint8_t v) {
    char b[4];
    std::snprintf(b, sizeof b, "%02X", v);
    return b;
}

inline std::string to_text(const Xfer& x) {
    std::string s(1, x.dir);
    s += " " + hex(x.addr) + " " + hex(x.reg) + ":";
    for (uint8_t d : x.data) s += " " + hex(d);
    if (x.refused) s += " (refused)";
    return s;
}

// An expected transfer at the chip's address 0x68. A row given only a length matches any
// bytes of that length.
struct Row {
    char dir;
    uint8_t reg;
    std::vector<uint8_t> data;
    int any_len = -1;
};
inline Row W(uint8_t reg, std::vector<uint8_t> d) {
    return {'W', reg, std::move(d)};
}
inline Row R(uint8_t reg, std::vector<uint8_t> d) {
    return {'R', reg, std::move(d)};
}
inline Row Rn(uint8_t reg, int n) {
    return {'R', reg, {}, n};
}
inline Row Wn(uint8_t reg, int n) {
    return {'W', reg, {}, n};
}

inline std::string to_text(const Row& r) {
    std::string s(1, r.dir);
    s += " 68 " + hex(r.reg) + ":";
    if (r.any_len >= 0) return s + " <" + std::to_string(r.any_len) + " bytes>";
    for (uint8_t d : r.data) s += " " + hex(d);
    return s;
}

inline bool row_matches(const Row& r, const Xfer& x) {
    if (x.refused || x.dir != r.dir || x.addr != 0x68 || x.reg != r.reg) return false;
    if (r.any_len >= 0) return static_cast<int>(x.data.size()) == r.any_len;
    return x.data == r.data;
}

// Every transfer against its row; on the first difference, the row and two neighbours on
// each side, expected beside seen.
inline ::testing::AssertionResult traffic_is(const std::vector<Row>& want,
                                             const std::vector<Xfer>& got) {
    size_t n = std::max(want.size(), got.size());
    for (size_t i = 0; i < n; ++i) {
        if (i < want.size() && i < got.size() && row_matches(want[i], got[i])) continue;
        std::string msg = "transfer " + std::to_string(i) + " differs (" +
                          std::to_string(want.size()) + " expected, " + std::to_string(got.size()) +
                          " seen)\n";
        size_t from = i >= 2 ? i - 2 : 0;
        for (size_t j = from; j < std::min(n, i + 3); ++j) {
            char line[160];
            std::snprintf(line, sizeof line, "%s %3zu  expected %-28s seen %s\n",
                          j == i ? ">>" : "  ", j,
                          j < want.size() ? to_text(want[j]).c_str() : "(nothing)",
                          j < got.size() ? to_text(got[j]).c_str() : "(nothing)");
            msg += line;
        }
        return ::testing::AssertionFailure() << msg;
    }
    return ::testing::AssertionSuccess();
}

// Calls fn(n) at the stop that ends the n-th transfer from now on (n from 1), while it lives:
// for faults that strike between two transfers (a memory cell that changes, a FIFO emptied).
class TransferHook {
  public:
    TransferHook(sim::Board& b, std::function<void(int)> fn) : r_(std::make_shared<Record>()) {
        r_->fn = std::move(fn);
        std::shared_ptr<Record> r = r_;
        b.pins().listen(sim::Mpu6050::kSda, [r, &b](sim::PinId, bool level) {
            if (!r->on || !b.pins().level(sim::Mpu6050::kScl)) return;
            if (!level) {
                r->in_transfer = true;
            } else if (r->in_transfer) {
                r->in_transfer = false;
                r->fn(++r->stops);
            }
        });
    }
    ~TransferHook() { r_->on = false; }
    TransferHook(const TransferHook&) = delete;
    TransferHook& operator=(const TransferHook&) = delete;

  private:
    struct Record {
        bool on = true;
        bool in_transfer = false;
        int stops = 0;
        std::function<void(int)> fn;
    };
    std::shared_ptr<Record> r_;
};

class InvMpuTest : public BusTest {
  protected:
    std::vector<Xfer> xfers() { return transfers_of(mpu.monitor().events()); }
    void clear() { mpu.monitor().clear(); }
    sim::mpu::Registers& regs() { return mpu.regs(); }
    uint8_t reg(uint8_t r) { return mpu.regs().get(r); }

    // mpu_init, then the given sensors powered; the monitor emptied.
    void init(uint8_t sensors = INV_XYZ_GYRO | INV_XYZ_ACCEL) {
        ASSERT_EQ(mpu_init(), 0);
        if (sensors) {
            ASSERT_EQ(mpu_set_sensors(sensors), 0);
        }
        clear();
    }
};

}  // namespace vardo::test::inv_mpu
