// FLASH interface and PWR: small register files with their reset values and the few bits
// that behave differently from plain memory.
#include "sim/mcu/peripherals.h"

namespace vardo::sim {

namespace {

class Flash : public Peripheral {
  public:
    explicit Flash(Board& b) : b_(b) {
        declare(Width::ByteLanes, {{0x00, "ACR", kReadWrite},
                                   {0x04, "KEYR", kWrite},
                                   {0x08, "OPTKEYR", kWrite},
                                   {0x0C, "SR", kReadWrite},
                                   {0x10, "CR", kReadWrite},
                                   {0x14, "AR", kWrite},
                                   {0x1C, "OBR", kRead},
                                   {0x20, "WRPR", kRead}});
    }
    const char* name() const override { return "FLASH"; }
    uint32_t read(uint32_t offset, unsigned) override {
        if (offset == 0x00) {
            // PRFTBS (bit 5) reports whether the prefetch buffer is on: it follows PRFTBE.
            return (acr_ & 0x1F) | ((acr_ & 0x10) ? 0x20u : 0u);
        }
        if (offset == 0x1C) return 0x03FFFFFC;  // OBR: option bytes erased (RDPRT off)
        if (offset == 0x20) return 0xFFFFFFFF;  // WRPR: no page write-protected
        if (offset == 0x0C) return sr_;
        if (offset == 0x10) return cr_;
        if (offset == 0x14) return ar_;
        return 0;  // KEYR/OPTKEYR are write-only
    }
    void write(uint32_t offset, uint32_t value, unsigned) override {
        switch (offset) {
            case 0x00: {
                // LATENCY 2:0, HLFCYA 3, PRFTBE 4
                unsigned latency = value & 7;
                if (latency > 2) {
                    throw SimFault("FLASH: FLASH_ACR LATENCY " + std::to_string(latency) +
                                   " is a reserved value (0, 1 or 2 wait states)");
                }
                check_flash_latency(b_.sysclk_hz(), latency, "FLASH_ACR written");
                acr_ = value & 0x1F;
                break;
            }
            case 0x0C:
                sr_ &= ~(value & 0x34);
                break;  // EOP, WRPRTERR, PGERR: write 1 to clear
            case 0x10:
                cr_ = value & 0x13F7;
                break;
            case 0x14:
                ar_ = value;
                break;
            default:
                break;
        }
    }
    void reset() override {
        acr_ = 0x10;
        sr_ = 0;
        cr_ = 0x80;  // LOCK
        ar_ = 0;
    }

  private:
    Board& b_;
    uint32_t acr_ = 0x10, sr_ = 0, cr_ = 0x80, ar_ = 0;
};

class Pwr : public Peripheral {
  public:
    explicit Pwr(Board& b) : b_(b) {
        declare(Width::HalfOrWord, {{0x00, "CR", kReadWrite}, {0x04, "CSR", kReadWrite}});
    }
    const char* name() const override { return "PWR"; }
    uint32_t read(uint32_t offset, unsigned) override {
        if (!b_.rcc().clock_on(kGate)) return 0;
        if (offset == 0x00) return cr_;
        if (offset == 0x04) return csr_;
        return 0;
    }
    void write(uint32_t offset, uint32_t value, unsigned) override {
        if (!b_.rcc().clock_on(kGate)) return;
        if (offset == 0x00) {
            if (value & 0x4) csr_ &= ~1u;  // CWUF clears WUF
            if (value & 0x8) csr_ &= ~2u;  // CSBF clears SBF
            cr_ = value & 0x1F3;           // LPDS, PDDS, PVDE, PLS, DBP; CWUF/CSBF read 0
        } else if (offset == 0x04) {
            csr_ = (csr_ & ~0x100u) | (value & 0x100u);  // only EWUP is writable
        }
    }
    void reset() override {
        cr_ = 0;
        csr_ = 0;
    }

    bool pdds() const { return cr_ & 2; }

  private:
    static constexpr ClockGate kGate{ClockGate::Apb1, 28};
    Board& b_;
    uint32_t cr_ = 0, csr_ = 0;
};

}  // namespace

std::unique_ptr<Peripheral> make_flash(Board& b) {
    return std::make_unique<Flash>(b);
}
bool pwr_standby_selected(Peripheral& pwr) {
    auto* p = dynamic_cast<Pwr*>(&pwr);
    return p && p->pdds();
}

std::unique_ptr<Peripheral> make_pwr(Board& b) {
    return std::make_unique<Pwr>(b);
}

}  // namespace vardo::sim
