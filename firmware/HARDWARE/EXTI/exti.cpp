#include "HARDWARE/EXTI/exti.h"

// PB5 input with pull-up, falling edge on EXTI line 5, interrupt of lines 9..5 enabled at
// pre-emption 2 / sub-priority 1 in group 2 (the last group set, so it holds chip-wide).
void EXTI_Init(void) {
    RCC->APB2ENR |= 1u << 3;  // port B clock
    GPIOB->CRL &= 0xFF0FFFFF;
    GPIOB->CRL |= 0x00800000;  // PB5 input with pull
    GPIOB->ODR |= 1u << 5;     // pull-up
    Ex_NVIC_Config(GPIO_B, 5, FTIR);
    MY_NVIC_Init(2, 1, 23, 2);
}
