// Battery voltage on PA4 (ADC1 channel 4) through the board's divider.
#ifndef VARDO_ADC_H
#define VARDO_ADC_H

#include "SYSTEM/sys/sys.h"

#define Battery_Ch 4

void Adc_Init(void);
u16 Get_Adc(u8 ch);
int Get_battery_volt(void);  // hundredths of a volt

#endif
