#include "HARDWARE/ENCODER/encoder.h"

// Both timers alike: no prescaler, full 16-bit range, counting every edge of both inputs
// (encoder mode 3), inputs not inverted, filter 3 on input 1, update interrupt on.
void Encoder_Init_TIM2(void) {
    RCC->APB1ENR |= 1u << 0;  // TIM2 clock
    RCC->APB2ENR |= 1u << 2;  // port A clock
    GPIOA->CRL &= 0xFFFFFF00;
    GPIOA->CRL |= 0x00000044;  // PA0, PA1 floating inputs
    TIM2->DIER |= 1u << 0;     // update interrupt
    TIM2->DIER |= 1u << 6;     // trigger interrupt
    MY_NVIC_Init(1, 3, 28, 1);
    TIM2->PSC = 0x0;
    TIM2->ARR = ENCODER_TIM_PERIOD;
    TIM2->CR1 &= ~(3u << 8);   // no clock division
    TIM2->CR1 &= ~(3u << 5);   // edge-aligned
    TIM2->CCMR1 |= 1u << 0;    // CC1 = input 1
    TIM2->CCMR1 |= 1u << 8;    // CC2 = input 2
    TIM2->CCER &= ~(1u << 1);  // input 1 not inverted
    TIM2->CCER &= ~(1u << 5);  // input 2 not inverted
    TIM2->CCMR1 |= 3u << 4;    // input 1 filter
    TIM2->SMCR |= 3u << 0;     // encoder mode 3
    TIM2->CR1 |= 0x01;         // counter on
}

void Encoder_Init_TIM4(void) {
    RCC->APB1ENR |= 1u << 2;  // TIM4 clock
    RCC->APB2ENR |= 1u << 3;  // port B clock
    GPIOB->CRL &= 0x00FFFFFF;
    GPIOB->CRL |= 0x44000000;  // PB6, PB7 floating inputs
    TIM4->DIER |= 1u << 0;
    TIM4->DIER |= 1u << 6;
    MY_NVIC_Init(1, 3, 30, 1);
    TIM4->PSC = 0x0;
    TIM4->ARR = ENCODER_TIM_PERIOD;
    TIM4->CR1 &= ~(3u << 8);
    TIM4->CR1 &= ~(3u << 5);
    TIM4->CCMR1 |= 1u << 0;
    TIM4->CCMR1 |= 1u << 8;
    TIM4->CCER &= ~(1u << 1);
    TIM4->CCER &= ~(1u << 5);
    TIM4->CCMR1 |= 3u << 4;
    TIM4->SMCR |= 3u << 0;
    TIM4->CR1 |= 0x01;
}

// The movement since the last call, as a signed 16-bit count, and the counter back to 0.
// Counts that arrive between the read and the clear are lost.
int Read_Encoder(u8 TIMX) {
    int Encoder_TIM;
    switch (TIMX) {
        case 2:
            Encoder_TIM = (short)TIM2->CNT;
            TIM2->CNT = 0;
            break;
        case 3:
            Encoder_TIM = (short)TIM3->CNT;
            TIM3->CNT = 0;
            break;
        case 4:
            Encoder_TIM = (short)TIM4->CNT;
            TIM4->CNT = 0;
            break;
        default:
            Encoder_TIM = 0;
    }
    return Encoder_TIM;
}

// Counter wraps change nothing in the readings: the handlers only acknowledge them.
void TIM2_IRQHandler(void) {
    u32 sr = TIM2->SR;
    (void)sr;
    TIM2->SR &= ~(1u << 0);
}

void TIM4_IRQHandler(void) {
    u32 sr = TIM4->SR;
    (void)sr;
    TIM4->SR &= ~(1u << 0);
}
