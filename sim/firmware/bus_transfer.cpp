// The sensor bus's register transfers (i2cRead, i2cWrite) in the PC build, made in place of
// the firmware's: the same functions entered and left, the same register accesses with the
// same values at the same moments and the same delays, but each access handed to the board
// with its time charged directly instead of through the register window, the seam and the
// board's hook. The bus code is the firmware's own, step for step (firmware/HARDWARE/IIC):
// it is written again here so that its accesses can be reached without the way around
// them, and it is used only while that file is the one it was written from (the build
// compares their digests). Under --exact, and wherever the time is not charged by the
// table, the firmware's own functions run.
#include <cstdint>
#include <map>

#include "HARDWARE/IIC/IIC.h"
#include "sim/firmware/charger.h"

extern uint8_t vardo_fw_fac_us asm("_ZL6fac_us") __attribute__((weak));

namespace vardo::sim {

namespace charging {
namespace {

// The firmware bus code this file was written from (the digest of IIC.cpp and IIC.h).
constexpr bool kBusCodeAsWritten = true;

// The bus's registers as the firmware's own macros name them.
struct Registers {
    uint32_t crh = GPIOB->CRH.address();
    Charger::BusPins pins{IIC_SCL.address(), IIC_SDA.address(), READ_SDA.address()};
};

// A firmware function entered as its instrumentation enters it, and left as it leaves it
// (also when an exception such as the run's end passes through).
class Called {
  public:
    Called(Charger& c, void* fn) : c_(c), fn_(fn) { c_.enter(fn_); }
    ~Called() { c_.exit(fn_); }
    Called(const Called&) = delete;
    Called& operator=(const Called&) = delete;

  private:
    Charger& c_;
    void* fn_;
};

template <class F>
void* function_address(F* f) {
    return reinterpret_cast<void*>(f);
}

class Bus {
  public:
    Bus(Board& b, Charger& c, const Registers& r) : b_(b), c_(c), r_(r) {}

    // int i2cWrite(u8 addr, u8 reg, u8 len, const u8* data)
    int write_registers(u8 addr, u8 reg, u8 len, const u8* data) {
        Called f(c_, function_address(&i2cWrite));
        int acked = open_register(addr, reg);
        if (acked < 0) return 1;
        int failed = !acked;
        for (u8 i = 0; i < len; i++) {
            send_byte(data[i]);
            if (!wait_ack()) {
                stop();
                return 1;
            }
        }
        stop();
        return failed;
    }

    // int i2cRead(u8 addr, u8 reg, u8 len, u8* buf)
    int read_registers(u8 addr, u8 reg, u8 len, u8* buf) {
        Called f(c_, function_address(&i2cRead));
        int ok = open_register(addr, reg);
        if (ok < 0) return 1;
        ok &= start();
        send_byte((u8)((addr << 1) + 1));
        ok &= wait_ack();
        while (len) {
            u8 b = read_byte(len == 1 ? 0 : 1);
            if (ok) *buf++ = b;
            len--;
        }
        stop();
        return ok ? 0 : 1;
    }

  private:
    // The firmware's register accesses and delay, as its seam and delay wrapper make them.
    uint32_t read(uint32_t addr) {
        return b_.charged_read(addr, 4, [this, addr] { c_.access(b_, addr, 0); });
    }
    void write(uint32_t addr, uint32_t value) {
        b_.charged_write(addr, value, 4, [this, addr] { c_.access(b_, addr, 1); });
    }
    static uint32_t wait_load(uint32_t nus) { return nus * uint32_t{vardo_fw_fac_us}; }
    void delay(uint32_t nus) {
        if (!c_.wait_whole(b_, wait_load(nus))) ::delay_us(nus);
    }
    // SDA_IN() and SDA_OUT(): PB9's field of CRH cleared, then set.
    void sda_mode(uint32_t field) {
        write(r_.crh, read(r_.crh) & 0xFFFFFF0Fu);
        write(r_.crh, read(r_.crh) | field);
    }

    // static int open_register(u8 addr, u8 reg)
    int open_register(u8 addr, u8 reg) {
        static void* const key = c_.function_key("open_register");
        Called f(c_, key);
        if (!start()) return -1;
        send_byte((u8)(addr << 1));
        if (!wait_ack()) {
            stop();
            return -1;
        }
        send_byte(reg);
        return wait_ack();
    }

    // void IIC_Send_Byte(u8 txd)
    void send_byte(u8 txd) {
        Called f(c_, function_address(&IIC_Send_Byte));
        sda_mode((u32)3 << 4);
        write(r_.pins.scl, 0);
        // The bit loop whole where it can be, and its steps one by one from where it stopped:
        // SDA to the bit, wait, SCL high, wait, SCL low, wait.
        u8 unused = 0;
        const int whole = c_.bit_loop(b_, Charger::kSendBits, r_.pins, wait_load(1), txd, unused);
        for (int s = whole; s < Charger::kBits * Charger::kSendSteps; ++s) {
            switch (s % Charger::kSendSteps) {
                case 0:
                    write(r_.pins.sda, ((u8)(txd << (s / Charger::kSendSteps)) & 0x80) >> 7);
                    break;
                case 2:
                    write(r_.pins.scl, 1);
                    break;
                case 4:
                    write(r_.pins.scl, 0);
                    break;
                default:
                    delay(1);
            }
        }
    }

    // u8 IIC_Read_Byte(unsigned char ack)
    u8 read_byte(unsigned char ack) {
        Called f(c_, function_address(&IIC_Read_Byte));
        u8 receive = 0;
        sda_mode((u32)8 << 4);
        // As in send_byte: SCL low, wait, SCL high, SDA read, wait.
        const int whole = c_.bit_loop(b_, Charger::kReadBits, r_.pins, wait_load(2), 0, receive);
        for (int s = whole; s < Charger::kBits * Charger::kReadSteps; ++s) {
            switch (s % Charger::kReadSteps) {
                case 0:
                    write(r_.pins.scl, 0);
                    break;
                case 2:
                    write(r_.pins.scl, 1);
                    break;
                case 3:
                    receive = (u8)(receive << 1);
                    if (read(r_.pins.sda_in)) receive++;
                    break;
                default:
                    delay(2);
            }
        }
        if (ack)
            acknowledge();
        else
            refuse();
        return receive;
    }

    // int IIC_Start(void)
    int start() {
        Called f(c_, function_address(&IIC_Start));
        sda_mode((u32)3 << 4);
        write(r_.pins.sda, 1);
        if (!read(r_.pins.sda_in)) return 0;
        write(r_.pins.scl, 1);
        delay(1);
        write(r_.pins.sda, 0);
        if (read(r_.pins.sda_in)) return 0;
        delay(1);
        write(r_.pins.scl, 0);
        return 1;
    }

    // void IIC_Stop(void)
    void stop() {
        Called f(c_, function_address(&IIC_Stop));
        sda_mode((u32)3 << 4);
        write(r_.pins.scl, 0);
        write(r_.pins.sda, 0);
        delay(1);
        write(r_.pins.scl, 1);
        write(r_.pins.sda, 1);
        delay(1);
    }

    // int IIC_Wait_Ack(void)
    int wait_ack() {
        Called f(c_, function_address(&IIC_Wait_Ack));
        u8 errors = 0;
        sda_mode((u32)8 << 4);
        write(r_.pins.sda, 1);
        delay(1);
        write(r_.pins.scl, 1);
        delay(1);
        while (read(r_.pins.sda_in)) {
            errors++;
            if (errors > 50) {
                stop();
                return 0;
            }
            delay(1);
        }
        write(r_.pins.scl, 0);
        return 1;
    }

    // static void answer(u8 level)
    void answer(u8 level) {
        static void* const key = c_.function_key("answer");
        Called f(c_, key);
        write(r_.pins.scl, 0);
        sda_mode((u32)3 << 4);
        write(r_.pins.sda, level);
        delay(1);
        write(r_.pins.scl, 1);
        delay(1);
        write(r_.pins.scl, 0);
    }
    // void IIC_Ack(void), void IIC_NAck(void)
    void acknowledge() {
        Called f(c_, function_address(&IIC_Ack));
        answer(0);
    }
    void refuse() {
        Called f(c_, function_address(&IIC_NAck));
        answer(1);
    }

    Board& b_;
    Charger& c_;
    const Registers& r_;
};

uint64_t g_transfers = 0;

const Registers& registers() {
    static const Registers r;
    return r;
}

// The transfers are made here where the time is charged by the table and the waits are done
// whole (not --exact), and while the firmware's bus code is the one written again above.
bool in_place(Board& b, Charger& c) {
    if (!kBusCodeAsWritten || !c.whole_waits() || !b.time_charged_by(&Charger::on_access, &c))
        return false;
    ++g_transfers;
    return true;
}

}  // namespace
}  // namespace charging

uint64_t bus_transfers_in_place() {
    return charging::g_transfers;
}

}  // namespace vardo::sim

// The firmware's calls of i2cRead and i2cWrite come here (the PC build links them so).
extern "C" {
int __wrap__Z7i2cReadhhhPh(u8 addr, u8 reg, u8 len, u8* buf) {
    using namespace vardo::sim::charging;
    vardo::sim::Board& b = vardo::sim::Board::current();
    Charger& c = charger();
    if (in_place(b, c)) return Bus(b, c, registers()).read_registers(addr, reg, len, buf);
    return i2cRead(addr, reg, len, buf);
}

int __wrap__Z8i2cWritehhhPKh(u8 addr, u8 reg, u8 len, const u8* data) {
    using namespace vardo::sim::charging;
    vardo::sim::Board& b = vardo::sim::Board::current();
    Charger& c = charger();
    if (in_place(b, c)) return Bus(b, c, registers()).write_registers(addr, reg, len, data);
    return i2cWrite(addr, reg, len, data);
}
}
