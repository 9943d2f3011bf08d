// FLASH interface and PWR: small register files with their reset values and the few bits
// that behave differently from plain memory.
#include "sim/mcu/peripherals.h"

namespace vardo::sim {

namespace {

class Flash : public Peripheral {
  public:
    explicit Flash(Board& b) : Peripheral(b) {
        declare(Width::ByteLanes, {ClockGate::Always, 0},
                {{0x00, "ACR", kReadWrite, 0x10, 0x1F, reads<&Flash::read_acr>,
                  writes<&Flash::write_acr>},
                 {0x04, "KEYR", kWrite},
                 {0x08, "OPTKEYR", kWrite},
                 {0x0C, "SR", kReadWrite, 0, 0, nullptr, writes<&Flash::write_sr>},
                 {0x10, "CR", kReadWrite, 0x80, 0x13F7},  // LOCK set
                 {0x14, "AR", kWrite, 0, 0xFFFFFFFF},
                 {0x1C, "OBR", kRead, 0x03FFFFFC},     // option bytes erased (RDPRT off)
                 {0x20, "WRPR", kRead, 0xFFFFFFFF}});  // no page write-protected
    }
    const char* name() const override { return "FLASH"; }

  private:
    // PRFTBS (bit 5) reports whether the prefetch buffer is on: it follows PRFTBE.
    uint32_t read_acr(uint32_t offset) { return reg(offset) | ((reg(offset) & 0x10) ? 0x20u : 0u); }
    // LATENCY 2:0, HLFCYA 3, PRFTBE 4
    void write_acr(uint32_t offset, uint32_t value) {
        unsigned latency = value & 7;
        if (latency > 2) {
            throw SimFault("FLASH: FLASH_ACR LATENCY " + std::to_string(latency) +
                           " is a reserved value (0, 1 or 2 wait states)");
        }
        check_flash_latency(b_.sysclk_hz(), latency, "FLASH_ACR written");
        store(offset, value);
    }
    // EOP, WRPRTERR, PGERR: write 1 to clear
    void write_sr(uint32_t offset, uint32_t value) { reg(offset) &= ~(value & 0x34); }
};

class Pwr : public Peripheral {
  public:
    explicit Pwr(Board& b) : Peripheral(b) {
        declare(Width::HalfOrWord, {ClockGate::Apb1, 28},
                {{0x00, "CR", kReadWrite, 0, 0x1F3, nullptr, writes<&Pwr::write_cr>},
                 {0x04, "CSR", kReadWrite, 0, 0x100}});  // only EWUP is writable
    }
    const char* name() const override { return "PWR"; }
    bool pdds() const { return reg(0x00) & 2; }

  private:
    // LPDS, PDDS, PVDE, PLS, DBP; CWUF and CSBF clear WUF and SBF, and read 0.
    void write_cr(uint32_t offset, uint32_t value) {
        if (value & 0x4) reg(0x04) &= ~1u;
        if (value & 0x8) reg(0x04) &= ~2u;
        store(offset, value);
    }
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
