#include "SYSTEM/delay/delay.h"

static u8 fac_us = 0;   // SysTick ticks per microsecond
static u16 fac_ms = 0;  // SysTick ticks per millisecond

void delay_init(u8 SYSCLK) {
    SysTick->CTRL &= ~(1u << 2);  // clock = HCLK / 8
    fac_us = SYSCLK / 8;
    fac_ms = (u16)(fac_us * 1000);
}

// Counts `ticks` down once and stops the counter again. No interrupt: polls the count flag.
static void systick_wait(u32 ticks) {
    u32 temp;
    SysTick->LOAD = ticks;
    SysTick->VAL = 0x00;   // clears the counter and its count flag
    SysTick->CTRL = 0x01;  // on, no interrupt
    do {
        temp = SysTick->CTRL;
    } while ((temp & 0x01) && !(temp & (1u << 16)));
    SysTick->CTRL = 0x00;
    SysTick->VAL = 0x00;
}

void delay_us(u32 nus) {
    systick_wait(nus * fac_us);
}

void delay_ms(u16 nms) {
    systick_wait((u32)nms * fac_ms);
}
