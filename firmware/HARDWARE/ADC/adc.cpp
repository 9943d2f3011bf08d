#include "HARDWARE/ADC/adc.h"

// ADC1: single software-started conversions, right-aligned, clock APB2 / 6, channel 4
// sampled for 239.5 cycles, calibrated.
void Adc_Init(void) {
    RCC->APB2ENR |= 1u << 2;   // port A clock
    GPIOA->CRL &= 0xFFF0FFFF;  // PA4 analogue input
    RCC->APB2ENR |= 1u << 9;   // ADC1 clock
    RCC->APB2RSTR |= 1u << 9;  // ADC1 through reset
    RCC->APB2RSTR &= ~(1u << 9);
    RCC->CFGR &= ~(3u << 14);
    RCC->CFGR |= 2u << 14;    // ADC clock = APB2 / 6
    ADC1->CR1 &= 0x00F0FFFF;  // independent mode
    ADC1->CR1 &= ~(1u << 8);  // no scan
    ADC1->CR2 &= ~(1u << 1);  // single conversion
    ADC1->CR2 &= ~(7u << 17);
    ADC1->CR2 |= 7u << 17;     // regular group started by software
    ADC1->CR2 |= 1u << 20;     // external trigger enable (needed for the software start)
    ADC1->CR2 &= ~(1u << 11);  // right-aligned
    ADC1->SQR1 = 0;            // one conversion
    ADC1->SMPR2 |= 7u << 12;   // channel 4: 239.5 cycles
    ADC1->CR2 |= 1u << 0;      // ADC on
    ADC1->CR2 |= 1u << 3;      // reset calibration
    while (ADC1->CR2 & (1u << 3)) {
    }
    ADC1->CR2 |= 1u << 2;  // calibrate
    while (ADC1->CR2 & (1u << 2)) {
    }
}

// One conversion of channel ch. Waits for the end of conversion without a time-out.
u16 Get_Adc(u8 ch) {
    ADC1->SQR3 &= 0xFFFFFFE0;
    ADC1->SQR3 |= ch;
    ADC1->CR2 |= 1u << 22;  // start
    while (!(ADC1->SR & (1u << 1))) {
    }
    return (u16)ADC1->DR;
}

// Divider 11.5 : 1.5, 3.3 V reference over 4096 counts, scaled to hundredths of a volt.
int Get_battery_volt(void) {
    double Volt = (double)Get_Adc(Battery_Ch) * 3.3 * 11.5 * 100 / 1.5 / 4096;
    return chip_d2i(Volt);
}
