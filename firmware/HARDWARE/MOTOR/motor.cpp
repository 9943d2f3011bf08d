#include "HARDWARE/MOTOR/motor.h"

// Direction lines PB12..PB15: push-pull outputs at 2 MHz. The latches stay as they are
// (low from reset), so both motors start undriven.
void Kestrel_Motor_Init(void) {
    RCC->APB2ENR |= 1u << 3;  // port B clock
    GPIOB->CRH &= 0x0000FFFF;
    GPIOB->CRH |= 0x22220000;
}

// TIM3 channels 3 (PB0) and 4 (PB1) in PWM mode 1, active high, compare and auto-reload
// preloaded; compare values start at 0.
void Kestrel_PWM_Init(u16 arr, u16 psc) {
    Kestrel_Motor_Init();
    RCC->APB1ENR |= 1u << 1;  // TIM3 clock
    RCC->APB2ENR |= 1u << 3;  // port B clock
    GPIOB->CRL &= 0xFFFFFF00;
    GPIOB->CRL |= 0x000000BB;  // PB0, PB1: AF push-pull 50 MHz
    TIM3->ARR = arr;
    TIM3->PSC = psc;
    TIM3->CCMR2 |= 6u << 12;  // channel 4 PWM mode 1
    TIM3->CCMR2 |= 6u << 4;   // channel 3 PWM mode 1
    TIM3->CCMR2 |= 1u << 11;  // channel 4 preload
    TIM3->CCMR2 |= 1u << 3;   // channel 3 preload
    TIM3->CCER |= 1u << 12;   // channel 4 output on
    TIM3->CCER |= 1u << 8;    // channel 3 output on
    TIM3->CR1 = 0x0080;       // auto-reload preload, up-counting, edge-aligned
    TIM3->CR1 |= 0x01;        // counter on
}
