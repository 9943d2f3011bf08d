// Busy-wait delays on the SysTick down-counter (core clock / 8). Not re-entrant: one counter.
#ifndef VARDO_DELAY_H
#define VARDO_DELAY_H

#include "SYSTEM/sys/sys.h"

void delay_init(u8 SYSCLK);  // SYSCLK: core clock in MHz
void delay_us(u32 nus);      // 1 .. 1864135 at 72 MHz (24-bit reload)
void delay_ms(u16 nms);      // 1 .. 1864 at 72 MHz

#endif
