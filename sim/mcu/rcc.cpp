// Reset and clock control: oscillator and PLL start-up in virtual time, the system clock
// switch, peripheral clock enables (the gating every model checks) and peripheral resets.
#include <cstdio>

#include "sim/mcu/peripherals.h"

namespace vardo::sim {

namespace {
constexpr uint32_t kHsion = 1u << 0, kHsirdy = 1u << 1, kHseon = 1u << 16, kHserdy = 1u << 17,
                   kHsebyp = 1u << 18, kPllon = 1u << 24, kPllrdy = 1u << 25;
// Bits software can write in CR: HSION, HSITRIM, HSEON, HSEBYP, CSSON, PLLON.
constexpr uint32_t kCrWritable = 0x010D00F9;
// CFGR without SWS (3:2), which only the hardware sets.
constexpr uint32_t kCfgrWritable = 0x077FFFF3;
constexpr uint32_t kHsiHz = 8'000'000, kHseHz = 8'000'000;  // the board's crystal
constexpr uint32_t kMHz = 1'000'000;
// Limits of the medium-density STM32F103 (datasheet operating conditions, RM0008 clock
// tree and flash access control).
constexpr uint32_t kMaxSysclk = 72 * kMHz, kMaxHclk = 72 * kMHz, kMaxPclk1 = 36 * kMHz,
                   kMaxPclk2 = 72 * kMHz, kMaxAdcclk = 14 * kMHz, kMinPllIn = 1 * kMHz,
                   kMaxPllIn = 25 * kMHz, kMinPllOut = 16 * kMHz, kMaxPllOut = 72 * kMHz;
// A crystal oscillator's start-up, a bypassed (external clock) input's, the PLL's lock.
constexpr Ticks kHseStartup = ms(1);
constexpr Ticks kHseBypassStartup = us(2);
constexpr Ticks kPllLock = us(200);
// CSR reset flags: PINRSTF 26, PORRSTF 27, SFTRSTF 28; RMVF 24 clears them.
constexpr uint32_t kPinRstf = 1u << 26, kPorRstf = 1u << 27, kSftRstf = 1u << 28;
constexpr uint32_t kCr = 0x00, kCfgr = 0x04, kApb2rstr = 0x0C, kApb1rstr = 0x10, kAhbenr = 0x14,
                   kApb2enr = 0x18, kApb1enr = 0x1C, kBdcr = 0x20, kCsr = 0x24;
// clock_on and in_reset (inline in the header) read these by number.
static_assert(kAhbenr == 0x14 && kApb1enr == 0x1C && kApb2enr == 0x18 && kApb1rstr == 0x10 &&
              kApb2rstr == 0x0C);
// The bits of the APB2 and APB1 reset and enable registers that name a peripheral.
constexpr uint32_t kApb2Bits = 0x0038FFFD, kApb1Bits = 0x3AFEC9FF;

std::string mhz(uint32_t hz) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g MHz", hz / 1e6);
    return buf;
}
std::string hex32(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

uint32_t ahb_divider(uint32_t hpre) {
    if (!(hpre & 8)) return 1;
    static const uint32_t d[8] = {2, 4, 8, 16, 64, 128, 256, 512};
    return d[hpre & 7];
}
uint32_t apb_divider(uint32_t ppre) {
    return (ppre & 4) ? (2u << (ppre & 3)) : 1;
}
}  // namespace

// Flash wait states the system clock needs (RM0008, FLASH_ACR LATENCY): 0 up to 24 MHz, 1 up
// to 48 MHz, 2 above.
unsigned flash_wait_states_needed(uint32_t sysclk_hz) {
    return sysclk_hz <= 24 * kMHz ? 0 : sysclk_hz <= 48 * kMHz ? 1 : 2;
}

void check_flash_latency(uint32_t sysclk_hz, unsigned latency, const char* what) {
    unsigned need = flash_wait_states_needed(sysclk_hz);
    if (latency < need) {
        throw SimFault(std::string("clock rule broken: a ") + mhz(sysclk_hz) +
                       " system clock needs " + std::to_string(need) +
                       " flash wait state(s), FLASH_ACR LATENCY is " + std::to_string(latency) +
                       " (" + what + ")");
    }
}

namespace {
void over(const char* clock, uint32_t hz, uint32_t limit, const std::string& regs) {
    if (hz > limit) {
        throw SimFault(std::string("clock rule broken: ") + clock + " " + mhz(hz) +
                       " is above its limit of " + mhz(limit) + " (" + regs + ")");
    }
}
}  // namespace

uint32_t Rcc::pll_input_hz() const {
    if (!(reg(kCfgr) & (1u << 16))) return kHsiHz / 2;
    return (reg(kCfgr) & (1u << 17)) ? kHseHz / 2 : kHseHz;
}

// PLL input and output ranges, checked whenever the PLL runs with a new setting.
void Rcc::check_pll() const {
    if (!(reg(kCr) & kPllon)) return;
    uint32_t mul = std::min(((reg(kCfgr) >> 18) & 0xF) + 2, 16u);
    uint32_t in = pll_input_hz(), out = in * mul;
    std::string regs = "RCC_CFGR = " + hex32(reg(kCfgr)) + ": PLLSRC " +
                       ((reg(kCfgr) & (1u << 16)) ? "HSE" : "HSI/2") + ", PLLMUL x" +
                       std::to_string(mul);
    if (in < kMinPllIn || in > kMaxPllIn) {
        throw SimFault("clock rule broken: PLL input " + mhz(in) + " outside " + mhz(kMinPllIn) +
                       " .. " + mhz(kMaxPllIn) + " (" + regs + ")");
    }
    if (out < kMinPllOut || out > kMaxPllOut) {
        throw SimFault("clock rule broken: PLL output " + mhz(out) + " outside " + mhz(kMinPllOut) +
                       " .. " + mhz(kMaxPllOut) + " (" + regs + ")");
    }
}

// The clocks as the tree now runs, and the limits they must keep.
void Rcc::compute_clocks() const {
    uint32_t cfgr = (reg(kCfgr) & ~0xCu) | (sws_ << 2);
    uint32_t sysclk = kHsiHz;
    if (sws_ == 1) sysclk = kHseHz;
    if (sws_ == 2) sysclk = pll_input_hz() * std::min(((reg(kCfgr) >> 18) & 0xF) + 2, 16u);
    Clocks c{};
    c.sysclk = sysclk;
    c.hclk = sysclk / ahb_divider((cfgr >> 4) & 0xF);
    uint32_t ppre1 = (cfgr >> 8) & 7, ppre2 = (cfgr >> 11) & 7;
    c.pclk1 = c.hclk / apb_divider(ppre1);
    c.pclk2 = c.hclk / apb_divider(ppre2);
    c.timclk1 = c.pclk1 * ((ppre1 & 4) ? 2 : 1);
    static const uint32_t adc_div[4] = {2, 4, 6, 8};
    c.adcclk = c.pclk2 / adc_div[(cfgr >> 14) & 3];
    clocks_ = c;
    clocks_valid_ = true;
    std::string regs = "RCC_CFGR = " + hex32(cfgr);
    over("SYSCLK", c.sysclk, kMaxSysclk, regs);
    over("HCLK (AHB)", c.hclk, kMaxHclk, regs);
    over("PCLK1 (APB1)", c.pclk1, kMaxPclk1,
         regs + ", PPRE1 /" + std::to_string(apb_divider(ppre1)));
    over("PCLK2 (APB2)", c.pclk2, kMaxPclk2,
         regs + ", PPRE2 /" + std::to_string(apb_divider(ppre2)));
    check_flash_latency(c.sysclk, b_.flash_latency(), "system clock switched by RCC_CFGR");
    if (b_.adc1_powered()) {
        over("ADC clock", c.adcclk, kMaxAdcclk,
             regs + ", ADCPRE /" + std::to_string(adc_div[(cfgr >> 14) & 3]) + ", ADC1 on");
    }
}

Rcc::Rcc(Board& b) : Peripheral(b) {
    declare(Width::ByteLanes, {ClockGate::Always, 0},
            {{kCr, "CR", kReadWrite, kHsion | kHsirdy | (16u << 3), kCrWritable,
              reads<&Rcc::read_cr>, writes<&Rcc::write_cr>},
             {kCfgr, "CFGR", kReadWrite, 0, kCfgrWritable, reads<&Rcc::read_cfgr>,
              writes<&Rcc::write_cfgr>},
             {0x08, "CIR", kReadWrite, 0, 0x1F00},  // interrupt enables
             {kApb2rstr, "APB2RSTR", kReadWrite, 0, kApb2Bits, nullptr,
              writes<&Rcc::write_reset_register>},
             {kApb1rstr, "APB1RSTR", kReadWrite, 0, kApb1Bits, nullptr,
              writes<&Rcc::write_reset_register>},
             {kAhbenr, "AHBENR", kReadWrite, 0x14, 0x0557},  // SRAM and FLITF clocks on
             {kApb2enr, "APB2ENR", kReadWrite, 0, kApb2Bits, nullptr, writes<&Rcc::write_apb2enr>},
             {kApb1enr, "APB1ENR", kReadWrite, 0, kApb1Bits},
             {kBdcr, "BDCR", kReadWrite, 0, 0x18305},
             {kCsr, "CSR", kReadWrite, 0, 0, nullptr, writes<&Rcc::write_csr>}});
}

void Rcc::reset() {
    // The backup domain (BDCR) keeps its contents across a system reset.
    uint32_t bdcr = reg(kBdcr), csr = reg(kCsr);
    reset_registers();
    reg(kBdcr) = bdcr;
    clocks_valid_ = false;
    sws_ = 0;
    hse_ready_at_ = pll_ready_at_ = kNever;
    pll_on_at_ = kNever;
    polls_ = 0;
    // A power-on reset the first time; afterwards a software reset (which also pulls NRST).
    reg(kCsr) = powered_ ? ((csr & 0xFC000000u) | kSftRstf | kPinRstf) : (kPinRstf | kPorRstf);
    powered_ = true;
}

Ticks Rcc::hse_ready_time() const {
    return (reg(kCr) & kHseon) ? hse_ready_at_ : kNever;
}

Ticks Rcc::pll_ready_time() const {
    if (!(reg(kCr) & kPllon)) return kNever;
    Ticks src = (reg(kCfgr) & (1u << 16)) ? hse_ready_time() : ((reg(kCr) & kHsion) ? 0 : kNever);
    if (src == kNever) return kNever;
    return std::max(pll_on_at_, src) + kPllLock;
}

Ticks Rcc::source_ready_time(uint32_t sw) const {
    switch (sw) {
        case 0:
            return (reg(kCr) & kHsion) ? 0 : kNever;
        case 1:
            return hse_ready_time();
        case 2:
            return pll_ready_time();
        default:
            return kNever;  // 11 is not a clock
    }
}

// The switch completes once the chosen source runs; it then stays until SW changes again.
void Rcc::settle() const {
    uint32_t sw = reg(kCfgr) & 3;
    if (sws_ != sw && b_.now() >= source_ready_time(sw)) {
        sws_ = sw;
        clocks_valid_ = false;
        compute_clocks();
    }
}

uint32_t Rcc::cr_value() const {
    uint32_t v = reg(kCr) & ~(kHsirdy | kHserdy | kPllrdy);
    Ticks now = b_.now();
    if (reg(kCr) & kHsion) v |= kHsirdy;
    if (now >= hse_ready_time()) v |= kHserdy;
    if (now >= pll_ready_time()) v |= kPllrdy;
    return v;
}

uint32_t Rcc::cfgr() const {
    settle();
    return (reg(kCfgr) & ~0xCu) | (sws_ << 2);
}

// Busy-waits on a ready flag or the switch status jump to the moment it changes. Only a
// repeated read with nothing changed in between counts as polling, so that a single
// read-modify-write does not move time.
void Rcc::hint(uint32_t offset, Ticks when) {
    if (when == kNever || when <= b_.now()) {
        polls_ = 0;
        return;
    }
    b_.holds_until(when);
    if (poll_offset_ == offset && polls_ > 0) b_.poll_hint(when);
    poll_offset_ = offset;
    ++polls_;
}

std::string clock_off_reason(const Board& b, ClockGate g) {
    const Rcc& rcc = const_cast<Board&>(b).rcc();
    const char* enr = g.bus == ClockGate::Apb1 ? "RCC_APB1ENR" : "RCC_APB2ENR";
    const char* rstr = g.bus == ClockGate::Apb1 ? "RCC_APB1RSTR" : "RCC_APB2RSTR";
    if (g.bus == ClockGate::Always || g.bus == ClockGate::Ahb) return {};
    if (rcc.in_reset(g))
        return std::string("the peripheral is held in reset (") + rstr + " bit " +
               std::to_string(g.bit) + " is 1): it reads 0 and nothing changes";
    if (!rcc.clock_on(g))
        return std::string("the peripheral's clock is off (") + enr + " bit " +
               std::to_string(g.bit) + " is 0): it reads 0 and nothing changes";
    return {};
}

std::string Rcc::why_stuck(uint32_t offset, uint32_t) {
    Ticks now = b_.now();
    std::string why;
    auto add = [&](const std::string& s) { why += (why.empty() ? "" : "; ") + s; };
    if (offset == 0x00) {
        if (!(reg(kCr) & kHseon)) {
            add("HSERDY (bit 17) stays 0: HSEON (bit 16) is off");
        } else if (hse_ready_time() == kNever) {
            add("HSERDY (bit 17) never sets: the crystal does not start");
        }
        if (!(reg(kCr) & kPllon)) {
            add("PLLRDY (bit 25) stays 0: PLLON (bit 24) is off");
        } else if (pll_ready_time() == kNever) {
            add("PLLRDY (bit 25) never sets: the PLL's source oscillator is not running");
        }
        if (why.empty() && now >= pll_ready_time() && now >= hse_ready_time())
            why = "every oscillator and the PLL are ready: nothing in RCC_CR changes by itself";
        return why;
    }
    if (offset == 0x04) {
        settle();
        uint32_t sw = reg(kCfgr) & 3;
        static const char* const names[4] = {"HSI", "HSE", "PLL", "not a clock (11)"};
        if (sws_ == sw)
            return std::string("SWS (bits 3:2) already shows ") + names[sws_] +
                   ": nothing in RCC_CFGR changes by itself";
        if (source_ready_time(sw) == kNever)
            return std::string("SWS (bits 3:2) stays ") + names[sws_] + ": SW asks for " +
                   names[sw] + ", which is not running and never becomes ready";
        return {};
    }
    return {};
}

uint32_t Rcc::read_cr(uint32_t offset) {
    Ticks when = kNever;
    if ((reg(kCr) & kHseon) && b_.now() < hse_ready_time()) when = hse_ready_time();
    if ((reg(kCr) & kPllon) && b_.now() < pll_ready_time()) when = std::min(when, pll_ready_time());
    hint(offset, when);
    return cr_value();
}

uint32_t Rcc::read_cfgr(uint32_t offset) {
    uint32_t v = cfgr();
    hint(offset, sws_ != (reg(kCfgr) & 3) ? source_ready_time(reg(kCfgr) & 3) : kNever);
    return v;
}

// A reset bit going from 0 to 1 puts its peripheral into the reset state.
void Rcc::write_reset_register(uint32_t offset, uint32_t value) {
    uint32_t rising = value & (offset == kApb2rstr ? kApb2Bits : kApb1Bits) & ~reg(offset);
    store(offset, value);
    ClockGate::Bus bus = offset == kApb2rstr ? ClockGate::Apb2 : ClockGate::Apb1;
    for (int bit = 0; bit < 32; ++bit) {
        if (((rising >> bit) & 1) && reset_fn_) reset_fn_({bus, bit});
    }
}

void Rcc::write(uint32_t offset, uint32_t value, unsigned) {
    polls_ = 0;
    write_register(offset, value);
}

void Rcc::write_cr(uint32_t, uint32_t value) {
    Ticks now = b_.now();
    settle();
    uint32_t old = reg(kCr);
    uint32_t next = value & kCrWritable;
    // The oscillator or PLL that clocks the system, directly or through the PLL, cannot be
    // stopped.
    if (sws_ == 0) next |= kHsion;
    if (sws_ == 1) next |= kHseon;
    if (sws_ == 2) next |= kPllon | ((reg(kCfgr) & (1u << 16)) ? kHseon : kHsion);
    reg(kCr) = next;
    if ((reg(kCr) & kHseon) && !(old & kHseon)) {
        hse_ready_at_ =
            hse_fails_ ? kNever : now + ((reg(kCr) & kHsebyp) ? kHseBypassStartup : kHseStartup);
    }
    if (!(reg(kCr) & kHseon)) hse_ready_at_ = kNever;
    if ((reg(kCr) & kPllon) && !(old & kPllon)) pll_on_at_ = now;
    if (!(reg(kCr) & kPllon)) pll_on_at_ = kNever;
    if ((reg(kCr) & kPllon) && !(old & kPllon)) check_pll();
    clocks_valid_ = false;
}

void Rcc::write_cfgr(uint32_t, uint32_t value) {
    settle();
    uint32_t keep_pll = 0;
    // PLL source and multiplier are frozen while the PLL runs.
    if (reg(kCr) & kPllon) keep_pll = 0x003F0000;
    reg(kCfgr) = (reg(kCfgr) & keep_pll) | (value & kCfgrWritable & ~keep_pll);
    clocks_valid_ = false;
    settle();
    compute_clocks();  // new prescalers apply at once
}

void Rcc::write_apb2enr(uint32_t offset, uint32_t value) {
    store(offset, value);
    clocks_valid_ = false;
}

void Rcc::write_csr(uint32_t, uint32_t value) {
    uint32_t& csr = reg(kCsr);
    if (value & (1u << 24)) csr &= 0x00FFFFFFu;  // RMVF clears the reset flags
    csr = (csr & ~1u) | (value & 1u);            // LSION
    // LSIRDY follows LSION (the 40 kHz RC starts within microseconds).
    csr = (csr & ~2u) | ((csr & 1u) << 1);
}

}  // namespace vardo::sim
