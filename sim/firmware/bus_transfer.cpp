// The sensor bus's register transfers (i2cRead, i2cWrite) in the PC build, made in place of
// the firmware's: the same functions entered and left, the same register accesses with the
// same values at the same moments and the same delays. Each primitive (start, stop, a byte
// sent, a byte read, the acknowledge) is a program of steps on the bus's registers that the
// time charge makes whole as far as nothing else can happen meanwhile (Charger::
// run_bus_program); a step where something may is made as the firmware's seam and delay
// wrapper make it. The bus code is the firmware's own, step for step
// (firmware/HARDWARE/IIC): it is written again here so that its accesses can be reached
// without the way around them, and it is used only while that code is the one it was written
// from (the build compares their digests). Under --exact, and wherever the time is not
// charged by the table, the firmware's own functions run.
#include <array>
#include <iterator>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "HARDWARE/IIC/IIC.h"
#include "sim/firmware/charger.h"

extern uint8_t vardo_fw_fac_us asm("_ZL6fac_us") __attribute__((weak));

namespace vardo::sim {

namespace charging {
namespace {

// The firmware's bus code this file was written from: the SHA-256 digests of
// firmware/HARDWARE/IIC/IIC.cpp and IIC.h, one after the other.
constexpr std::string_view kWrittenFrom =
    "36188fcbd9e2ba59309817c35b7961b31f7d35b744c9ab1c52a4a85ac91ec094"
    "2f1813b16371316dcab1aa9324eedb34561dfb4d7a1807672da7ef329eca65fb";
constexpr bool kBusCodeAsWritten = kWrittenFrom == VARDO_BUS_CODE_DIGEST;

// The bus's registers as the firmware's own macros name them, in the order BusStep's reg
// counts them.
struct Registers {
    uint32_t regs[4] = {GPIOB->CRH.address(), IIC_SCL.address(), IIC_SDA.address(),
                        READ_SDA.address()};
};

using Step = Charger::BusStep;
constexpr uint8_t kCrh = 0, kScl = 1, kSda = 2, kSdaIn = 3;

// The primitives as programs of steps (see Charger::BusOp), each as its function in the
// firmware's bus code makes them.
template <size_t N>
struct Steps {
    std::array<Step, N> s{};
    size_t n = 0;
    constexpr Steps& operator()(Charger::BusOp op, uint8_t reg, uint32_t arg = 0) {
        s[n++] = {op, reg, arg};
        return *this;
    }
    // SDA_IN(), SDA_OUT(): PB9's field of CRH cleared, then set.
    constexpr Steps& sda_mode(uint32_t field) {
        return (*this)(Charger::kBusRead, kCrh)(Charger::kBusWriteAnd, kCrh, 0xFFFFFF0Fu)(
            Charger::kBusRead, kCrh)(Charger::kBusWriteOr, kCrh, field);
    }
    constexpr Steps& wait(uint32_t us) { return (*this)(Charger::kBusWait, 0, us); }
};
constexpr uint32_t kOut = (u32)3 << 4, kIn = (u32)8 << 4;

// IIC_Start: SDA_OUT(); SDA = 1; no start unless SDA reads high; SCL = 1; delay_us(1);
// SDA = 0; no start unless SDA reads low; delay_us(1); SCL = 0.
constexpr auto kStart = Steps<12>{}
                            .sda_mode(kOut)(Charger::kBusWrite, kSda, 1)(
                                Charger::kBusReadWants, kSdaIn, 1)(Charger::kBusWrite, kScl, 1)
                            .wait(1)(Charger::kBusWrite, kSda, 0)(Charger::kBusReadWants, kSdaIn, 0)
                            .wait(1)(Charger::kBusWrite, kScl, 0);
// IIC_Stop: SDA_OUT(); SCL = 0; SDA = 0; delay_us(1); SCL = 1; SDA = 1; delay_us(1).
constexpr auto kStop = Steps<10>{}
                           .sda_mode(kOut)(Charger::kBusWrite, kScl, 0)(Charger::kBusWrite, kSda, 0)
                           .wait(1)(Charger::kBusWrite, kScl, 1)(Charger::kBusWrite, kSda, 1)
                           .wait(1);
// IIC_Wait_Ack up to its first look at SDA: SDA_IN(); SDA = 1; delay_us(1); SCL = 1;
// delay_us(1); SDA low: SCL = 0.
constexpr auto kWaitAck =
    Steps<10>{}
        .sda_mode(kIn)(Charger::kBusWrite, kSda, 1)
        .wait(1)(Charger::kBusWrite, kScl, 1)
        .wait(1)(Charger::kBusReadWants, kSdaIn, 0)(Charger::kBusWrite, kScl, 0);
// answer(level): SCL = 0; SDA_OUT(); SDA = level; delay_us(1); SCL = 1; delay_us(1); SCL = 0.
constexpr auto kAnswer = Steps<10>{}(Charger::kBusWrite, kScl, 0)
                             .sda_mode(kOut)(Charger::kBusWriteBit, kSda, 0)
                             .wait(1)(Charger::kBusWrite, kScl, 1)
                             .wait(1)(Charger::kBusWrite, kScl, 0);
// IIC_Send_Byte: SDA_OUT(); SCL = 0; then each bit from the highest: SDA = the bit;
// delay_us(1); SCL = 1; delay_us(1); SCL = 0; delay_us(1).
constexpr auto kSend = [] {
    Steps<53> p;
    p.sda_mode(kOut)(Charger::kBusWrite, kScl, 0);
    for (uint32_t bit = 0; bit < 8; ++bit)
        p(Charger::kBusWriteBit, kSda, bit)
            .wait(1)(Charger::kBusWrite, kScl, 1)
            .wait(1)(Charger::kBusWrite, kScl, 0)
            .wait(1);
    return p;
}();
// IIC_Read_Byte up to its answer: SDA_IN(); then each bit: SCL = 0; delay_us(2); SCL = 1;
// the bit read; delay_us(2).
constexpr auto kRead = [] {
    Steps<44> p;
    p.sda_mode(kIn);
    for (int bit = 0; bit < 8; ++bit)
        p(Charger::kBusWrite, kScl, 0)
            .wait(2)(Charger::kBusWrite, kScl, 1)(Charger::kBusReadBit, kSdaIn)
            .wait(2);
    return p;
}();

template <size_t N>
constexpr Charger::BusProgram program(int id, const Steps<N>& p) {
    return {id, p.s.data(), static_cast<int>(p.n)};
}
constexpr Charger::BusProgram kStartProgram = program(0, kStart), kStopProgram = program(1, kStop),
                              kWaitAckProgram = program(2, kWaitAck),
                              kAnswerProgram = program(3, kAnswer),
                              kSendProgram = program(4, kSend), kReadProgram = program(5, kRead);
static_assert(kStart.n == 12 && kStop.n == 10 && kWaitAck.n == 10 && kAnswer.n == 10 &&
              kSend.n == 53 && kRead.n == 44);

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
    Bus(Board& b, Charger& c, const Registers& r) : b_(b), c_(c), r_(r.regs) {
        for (size_t i = 0; i < std::size(targets_); ++i) targets_[i] = b.word_target(r_[i]);
    }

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
    static uint32_t us() { return uint32_t{vardo_fw_fac_us}; }
    void delay(uint32_t nus) {
        if (!c_.wait_whole(b_, nus * us())) ::delay_us(nus);
    }

    // A primitive's program: whole as far as nothing else can happen, a step the firmware's
    // way where something may, then whole again.
    void run(const Charger::BusProgram& p, Charger::BusRun& r) {
        c_.run_bus_program(b_, p, r_, targets_, us(), r);
        for (int k = r.done; k < p.size && !r.refused; k = r.done) {
            const Step& op = p.steps[k];
            const uint32_t addr = r_[op.reg];
            switch (op.op) {
                case Charger::kBusWait:
                    delay(op.arg);
                    break;
                case Charger::kBusRead:
                case Charger::kBusReadBit:
                case Charger::kBusReadWants:
                    Charger::bus_read(op, read(addr), r);
                    break;
                default:
                    write(addr, Charger::bus_value(op, r));
            }
            r.done = k + 1;
            if (r.done < p.size && !r.refused) c_.run_bus_program(b_, p, r_, targets_, us(), r);
        }
    }

    // int IIC_Start(void)
    int start() {
        Called f(c_, function_address(&IIC_Start));
        Charger::BusRun r;
        run(kStartProgram, r);
        return r.refused ? 0 : 1;
    }

    // void IIC_Stop(void)
    void stop() {
        Called f(c_, function_address(&IIC_Stop));
        Charger::BusRun r;
        run(kStopProgram, r);
    }

    // int IIC_Wait_Ack(void)
    int wait_ack() {
        Called f(c_, function_address(&IIC_Wait_Ack));
        Charger::BusRun r;
        run(kWaitAckProgram, r);
        if (!r.refused) return 1;
        // SDA high at the first look: the firmware's loop from there.
        u8 errors = 0;
        do {
            errors++;
            if (errors > 50) {
                stop();
                return 0;
            }
            delay(1);
        } while (read(r_[kSdaIn]));
        write(r_[kScl], 0);
        return 1;
    }

    // static void answer(u8 level), void IIC_Ack(void), void IIC_NAck(void)
    void answer(u8 level) {
        static void* const key = c_.function_key("answer");
        Called f(c_, key);
        Charger::BusRun r;
        r.byte = (u8)(level << 7);
        run(kAnswerProgram, r);
    }
    void acknowledge() {
        Called f(c_, function_address(&IIC_Ack));
        answer(0);
    }
    void refuse() {
        Called f(c_, function_address(&IIC_NAck));
        answer(1);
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
        Charger::BusRun r;
        r.byte = txd;
        run(kSendProgram, r);
    }

    // u8 IIC_Read_Byte(unsigned char ack)
    u8 read_byte(unsigned char ack) {
        Called f(c_, function_address(&IIC_Read_Byte));
        Charger::BusRun r;
        run(kReadProgram, r);
        if (ack)
            acknowledge();
        else
            refuse();
        return r.byte;
    }

    Board& b_;
    Charger& c_;
    const uint32_t* r_;
    Board::WordTarget targets_[4];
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

bool bus_code_as_written() {
    return charging::kBusCodeAsWritten;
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
