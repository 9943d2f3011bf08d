#include "sim/firmware/firmware.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "sim/board/wiring.h"
#include "sim/firmware/cycle_charge.h"
#include "sim/firmware/target.h"

// Section bounds of the firmware object's variables (renamed when it was linked).
extern "C" {
extern char __start_vardo_fw_data[] __attribute__((weak));
extern char __stop_vardo_fw_data[] __attribute__((weak));
extern char __start_vardo_fw_bss[] __attribute__((weak));
extern char __stop_vardo_fw_bss[] __attribute__((weak));

// The firmware's own names, renamed so they do not meet the PC's C library.
int vardo_fw_main(void);
int vardo_fw_fputc(int ch, FILE* f);
}

// The firmware's interrupt handlers.
int EXTI9_5_IRQHandler(void);
void TIM2_IRQHandler(void);
void TIM4_IRQHandler(void);

namespace vardo::sim {

namespace {

// Copies without the sanitizer's interceptors: the firmware sections hold many objects.
__attribute__((no_sanitize_address)) void raw_copy(char* dst, const char* src, size_t n) {
    for (size_t i = 0; i < n; ++i) dst[i] = src[i];
}
__attribute__((no_sanitize_address)) void raw_zero(char* dst, size_t n) {
    for (size_t i = 0; i < n; ++i) dst[i] = 0;
}

// The initial image of the data section, taken before any firmware code runs.
const std::vector<char>& initial_data() {
    static const std::vector<char> image = [] {
        std::vector<char> v(firmware_data_bytes());
        if (!v.empty()) raw_copy(v.data(), __start_vardo_fw_data, v.size());
        return v;
    }();
    return image;
}

// Taken at program start, while the variables still hold their initial values.
[[maybe_unused]] const bool g_image_taken = (initial_data(), true);

}  // namespace

size_t firmware_data_bytes() {
    return static_cast<size_t>(__stop_vardo_fw_data - __start_vardo_fw_data);
}
size_t firmware_bss_bytes() {
    return static_cast<size_t>(__stop_vardo_fw_bss - __start_vardo_fw_bss);
}

void reset_firmware_variables() {
    const auto& img = initial_data();
    if (!img.empty()) raw_copy(__start_vardo_fw_data, img.data(), img.size());
    if (firmware_bss_bytes()) raw_zero(__start_vardo_fw_bss, firmware_bss_bytes());
}

void bind_firmware(Board& b) {
    using wiring::exception;
    b.set_handler(exception(wiring::kSensorIrq), [] { EXTI9_5_IRQHandler(); });
    b.set_handler(exception(wiring::kIrqTim2), [] { TIM2_IRQHandler(); });
    b.set_handler(exception(wiring::kIrqTim4), [] { TIM4_IRQHandler(); });
    b.set_variable_reset(reset_firmware_variables);
    reset_firmware_variables();
    charge_firmware_time(b);
}

int firmware_main() {
    return vardo_fw_main();
}

namespace {

class LinkedFirmware : public FirmwareTarget {
  public:
    std::string name() const override { return "linked"; }
    void bind(Board& b, std::function<void()> on_control_cycle) override {
        bind_firmware(b);
        b.set_handler(wiring::exception(wiring::kSensorIrq), [fn = std::move(on_control_cycle)] {
            if (fn) fn();
            EXTI9_5_IRQHandler();
        });
    }
    Board::Result run(Board& b, Ticks until) override { return b.run(firmware_main, until); }
};

}  // namespace

std::unique_ptr<FirmwareTarget> linked_firmware() {
    return std::make_unique<LinkedFirmware>();
}

}  // namespace vardo::sim

// The firmware's formatted output: formats on the PC, then hands every character to the
// firmware's own fputc, one at a time, as the MCU's C library does.
extern "C" int vardo_fw_printf(const char* fmt, ...) {
    char stack_buf[512];
    va_list ap;
    va_start(ap, fmt);
    va_list ap2;
    va_copy(ap2, ap);
    int n = std::vsnprintf(stack_buf, sizeof stack_buf, fmt, ap);
    va_end(ap);
    std::vector<char> heap_buf;
    const char* text = stack_buf;
    if (n >= static_cast<int>(sizeof stack_buf)) {
        heap_buf.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(heap_buf.data(), heap_buf.size(), fmt, ap2);
        text = heap_buf.data();
    }
    va_end(ap2);
    for (int i = 0; i < n; ++i) vardo_fw_fputc(static_cast<unsigned char>(text[i]), stdout);
    return n;
}

extern "C" int vardo_fw_putchar(int c) {
    return vardo_fw_fputc(c, stdout);
}

extern "C" int vardo_fw_puts(const char* s) {
    while (*s) vardo_fw_fputc(static_cast<unsigned char>(*s++), stdout);
    vardo_fw_fputc('\n', stdout);
    return 1;
}
