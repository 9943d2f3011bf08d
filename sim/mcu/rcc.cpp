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
    if (!(cfgr_ & (1u << 16))) return kHsiHz / 2;
    return (cfgr_ & (1u << 17)) ? kHseHz / 2 : kHseHz;
}

// PLL input and output ranges, checked whenever the PLL runs with a new setting.
void Rcc::check_pll() const {
    if (!(cr_ & kPllon)) return;
    uint32_t mul = std::min(((cfgr_ >> 18) & 0xF) + 2, 16u);
    uint32_t in = pll_input_hz(), out = in * mul;
    std::string regs = "RCC_CFGR = " + hex32(cfgr_) + ": PLLSRC " +
                       ((cfgr_ & (1u << 16)) ? "HSE" : "HSI/2") + ", PLLMUL x" +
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
    uint32_t cfgr = (cfgr_ & ~0xCu) | (sws_ << 2);
    uint32_t sysclk = kHsiHz;
    if (sws_ == 1) sysclk = kHseHz;
    if (sws_ == 2) sysclk = pll_input_hz() * std::min(((cfgr_ >> 18) & 0xF) + 2, 16u);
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
            {{0x00, "CR", kReadWrite},
             {0x04, "CFGR", kReadWrite},
             {0x08, "CIR", kReadWrite},
             {0x0C, "APB2RSTR", kReadWrite},
             {0x10, "APB1RSTR", kReadWrite},
             {0x14, "AHBENR", kReadWrite},
             {0x18, "APB2ENR", kReadWrite},
             {0x1C, "APB1ENR", kReadWrite},
             {0x20, "BDCR", kReadWrite},
             {0x24, "CSR", kReadWrite}});
}

void Rcc::reset() {
    clocks_valid_ = false;
    cr_ = kHsion | kHsirdy | (16u << 3);
    cfgr_ = 0;
    sws_ = 0;
    cir_ = 0;
    apb2rstr_ = apb1rstr_ = 0;
    ahbenr_ = 0x14;  // SRAM and FLITF clocks on
    apb2enr_ = apb1enr_ = 0;
    hse_ready_at_ = pll_ready_at_ = kNever;
    pll_on_at_ = kNever;
    polls_ = 0;
    // A power-on reset the first time; afterwards a software reset (which also pulls NRST).
    csr_ = powered_ ? ((csr_ & 0xFC000000u) | kSftRstf | kPinRstf) : (kPinRstf | kPorRstf);
    powered_ = true;
    // The backup domain (BDCR) keeps its contents across a system reset.
}

Ticks Rcc::hse_ready_time() const {
    return (cr_ & kHseon) ? hse_ready_at_ : kNever;
}

Ticks Rcc::pll_ready_time() const {
    if (!(cr_ & kPllon)) return kNever;
    Ticks src = (cfgr_ & (1u << 16)) ? hse_ready_time() : ((cr_ & kHsion) ? 0 : kNever);
    if (src == kNever) return kNever;
    return std::max(pll_on_at_, src) + kPllLock;
}

Ticks Rcc::source_ready_time(uint32_t sw) const {
    switch (sw) {
        case 0:
            return (cr_ & kHsion) ? 0 : kNever;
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
    uint32_t sw = cfgr_ & 3;
    if (sws_ != sw && b_.now() >= source_ready_time(sw)) {
        sws_ = sw;
        clocks_valid_ = false;
        compute_clocks();
    }
}

uint32_t Rcc::cr_value() const {
    uint32_t v = cr_ & ~(kHsirdy | kHserdy | kPllrdy);
    Ticks now = b_.now();
    if (cr_ & kHsion) v |= kHsirdy;
    if (now >= hse_ready_time()) v |= kHserdy;
    if (now >= pll_ready_time()) v |= kPllrdy;
    return v;
}

uint32_t Rcc::cfgr() const {
    settle();
    return (cfgr_ & ~0xCu) | (sws_ << 2);
}

bool Rcc::in_reset(ClockGate g) const {
    switch (g.bus) {
        case ClockGate::Apb1:
            return (apb1rstr_ >> g.bit) & 1;
        case ClockGate::Apb2:
            return (apb2rstr_ >> g.bit) & 1;
        default:
            return false;
    }
}

bool Rcc::clock_on(ClockGate g) const {
    switch (g.bus) {
        case ClockGate::Ahb:
            return (ahbenr_ >> g.bit) & 1;
        case ClockGate::Apb1:
            return ((apb1enr_ >> g.bit) & 1) && !in_reset(g);
        case ClockGate::Apb2:
            return ((apb2enr_ >> g.bit) & 1) && !in_reset(g);
        case ClockGate::Always:
            return true;
    }
    return true;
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
        if (!(cr_ & kHseon)) {
            add("HSERDY (bit 17) stays 0: HSEON (bit 16) is off");
        } else if (hse_ready_time() == kNever) {
            add("HSERDY (bit 17) never sets: the crystal does not start");
        }
        if (!(cr_ & kPllon)) {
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
        uint32_t sw = cfgr_ & 3;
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

uint32_t Rcc::read(uint32_t offset, unsigned) {
    switch (offset) {
        case 0x00: {
            Ticks when = kNever;
            if ((cr_ & kHseon) && b_.now() < hse_ready_time()) when = hse_ready_time();
            if ((cr_ & kPllon) && b_.now() < pll_ready_time())
                when = std::min(when, pll_ready_time());
            hint(offset, when);
            return cr_value();
        }
        case 0x04: {
            uint32_t v = cfgr();
            hint(offset, sws_ != (cfgr_ & 3) ? source_ready_time(cfgr_ & 3) : kNever);
            return v;
        }
        case 0x08:
            return cir_;
        case 0x0C:
            return apb2rstr_;
        case 0x10:
            return apb1rstr_;
        case 0x14:
            return ahbenr_;
        case 0x18:
            return apb2enr_;
        case 0x1C:
            return apb1enr_;
        case 0x20:
            return bdcr_;
        case 0x24:
            return csr_;
    }
    return 0;
}

// A reset bit going from 0 to 1 puts its peripheral into the reset state.
void Rcc::write_reset_register(uint32_t& reg, uint32_t value, ClockGate::Bus bus) {
    uint32_t rising = value & ~reg;
    reg = value;
    for (int bit = 0; bit < 32; ++bit) {
        if (((rising >> bit) & 1) && reset_fn_) reset_fn_({bus, bit});
    }
}

void Rcc::write(uint32_t offset, uint32_t value, unsigned) {
    polls_ = 0;
    Ticks now = b_.now();
    switch (offset) {
        case 0x00: {
            settle();
            uint32_t old = cr_;
            uint32_t next = value & kCrWritable;
            // The oscillator or PLL that clocks the system, directly or through the PLL,
            // cannot be stopped.
            if (sws_ == 0) next |= kHsion;
            if (sws_ == 1) next |= kHseon;
            if (sws_ == 2) next |= kPllon | ((cfgr_ & (1u << 16)) ? kHseon : kHsion);
            cr_ = next;
            if ((cr_ & kHseon) && !(old & kHseon)) {
                hse_ready_at_ =
                    hse_fails_ ? kNever : now + ((cr_ & kHsebyp) ? kHseBypassStartup : kHseStartup);
            }
            if (!(cr_ & kHseon)) hse_ready_at_ = kNever;
            if ((cr_ & kPllon) && !(old & kPllon)) pll_on_at_ = now;
            if (!(cr_ & kPllon)) pll_on_at_ = kNever;
            if ((cr_ & kPllon) && !(old & kPllon)) check_pll();
            clocks_valid_ = false;
            break;
        }
        case 0x04: {
            settle();
            uint32_t keep_pll = 0;
            // PLL source and multiplier are frozen while the PLL runs.
            if (cr_ & kPllon) keep_pll = 0x003F0000;
            cfgr_ = (cfgr_ & keep_pll) | (value & kCfgrWritable & ~keep_pll);
            clocks_valid_ = false;
            settle();
            compute_clocks();  // new prescalers apply at once
            break;
        }
        case 0x08:
            cir_ = (cir_ & ~0x1F00u) | (value & 0x1F00u);
            break;  // interrupt enables
        case 0x0C:
            write_reset_register(apb2rstr_, value & 0x0038FFFD, ClockGate::Apb2);
            break;
        case 0x10:
            write_reset_register(apb1rstr_, value & 0x3AFEC9FF, ClockGate::Apb1);
            break;
        case 0x14:
            ahbenr_ = value & 0x0557;
            break;
        case 0x18:
            apb2enr_ = value & 0x0038FFFD;
            clocks_valid_ = false;
            break;
        case 0x1C:
            apb1enr_ = value & 0x3AFEC9FF;
            break;
        case 0x20:
            bdcr_ = (bdcr_ & ~0x18305u) | (value & 0x18305u);
            break;
        case 0x24:
            if (value & (1u << 24)) csr_ &= 0x00FFFFFFu;  // RMVF clears the reset flags
            csr_ = (csr_ & ~1u) | (value & 1u);           // LSION
            // LSIRDY follows LSION (the 40 kHz RC starts within microseconds).
            csr_ = (csr_ & ~2u) | ((csr_ & 1u) << 1);
            break;
    }
}

}  // namespace vardo::sim
