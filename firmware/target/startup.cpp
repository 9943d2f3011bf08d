// Reset entry and vector table of the STM32F103C8 image.
//
// Reset copies the initial values of the variables from flash, zeroes the rest, makes the
// console stream unbuffered and calls main, all on the internal 8 MHz oscillator: the clock
// is main's first job. Three interrupts have handlers; every other exception and interrupt
// stops in an endless loop.
#include <stdint.h>
#include <stdio.h>

#include "BALANCE/CONTROL/control.h"
#include "HARDWARE/ENCODER/encoder.h"

int main(void);

// Bounds from the linker script.
extern uint32_t __data_start__[], __data_end__[], __data_load__[];
extern uint32_t __bss_start__[], __bss_end__[];
extern uint32_t __stack_top__[];
typedef void (*init_fn)(void);
extern init_fn __preinit_array_start[], __preinit_array_end[];
extern init_fn __init_array_start[], __init_array_end[];

// The linker script and debuggers know these two by their plain names.
void Reset_Handler(void) __asm__("Reset_Handler");
void Default_Handler(void) __asm__("Default_Handler");

// Unused exceptions, named so that a debugger shows which one hit.
void NMI_Handler(void) __attribute__((alias("Default_Handler")));
void HardFault_Handler(void) __attribute__((alias("Default_Handler")));
void MemManage_Handler(void) __attribute__((alias("Default_Handler")));
void BusFault_Handler(void) __attribute__((alias("Default_Handler")));
void UsageFault_Handler(void) __attribute__((alias("Default_Handler")));
void SVC_Handler(void) __attribute__((alias("Default_Handler")));
void DebugMon_Handler(void) __attribute__((alias("Default_Handler")));
void PendSV_Handler(void) __attribute__((alias("Default_Handler")));
void SysTick_Handler(void) __attribute__((alias("Default_Handler")));

void Default_Handler(void) {
    for (;;) {
    }
}

void Reset_Handler(void) {
    uint32_t* src = __data_load__;
    for (uint32_t* dst = __data_start__; dst < __data_end__;) *dst++ = *src++;
    for (uint32_t* dst = __bss_start__; dst < __bss_end__;) *dst++ = 0;

    // Every character goes to the port as it is printed; no stream buffer is allocated.
    setvbuf(stdout, NULL, _IONBF, 0);

    for (init_fn* f = __preinit_array_start; f < __preinit_array_end; ++f) (*f)();
    for (init_fn* f = __init_array_start; f < __init_array_end; ++f) (*f)();

    main();
    for (;;) {
    }
}

// One slot of the table: the initial stack pointer or a handler. The sensor-line handler
// returns int in this firmware; its slot holds it as it is.
union vector_slot {
    uint32_t* stack_top;
    void (*handler)(void);
    int (*int_handler)(void);
};

enum : unsigned { CORE_SLOTS = 16, IRQ_SLOTS = 43 };

struct vector_table {
    vector_slot slot[CORE_SLOTS + IRQ_SLOTS];
};

static constexpr vector_table make_vectors() {
    vector_table t{};
    t.slot[0].stack_top = __stack_top__;
    t.slot[1].handler = Reset_Handler;
    t.slot[2].handler = NMI_Handler;
    t.slot[3].handler = HardFault_Handler;
    t.slot[4].handler = MemManage_Handler;
    t.slot[5].handler = BusFault_Handler;
    t.slot[6].handler = UsageFault_Handler;
    for (unsigned i = 7; i <= 10; ++i) t.slot[i].handler = nullptr;  // reserved
    t.slot[11].handler = SVC_Handler;
    t.slot[12].handler = DebugMon_Handler;
    t.slot[13].handler = nullptr;  // reserved
    t.slot[14].handler = PendSV_Handler;
    t.slot[15].handler = SysTick_Handler;
    for (unsigned i = 0; i < IRQ_SLOTS; ++i) t.slot[CORE_SLOTS + i].handler = Default_Handler;
    t.slot[CORE_SLOTS + 23].int_handler = EXTI9_5_IRQHandler;  // EXTI lines 9..5: sensor line
    t.slot[CORE_SLOTS + 28].handler = TIM2_IRQHandler;         // right wheel encoder
    t.slot[CORE_SLOTS + 30].handler = TIM4_IRQHandler;         // left wheel encoder
    return t;
}

// Built at compile time and placed at the start of flash.
__attribute__((section(".isr_vector"), used)) constinit const vector_table vardo_vectors =
    make_vectors();
