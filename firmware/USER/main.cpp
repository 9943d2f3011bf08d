#include "USER/main.h"

#include "BALANCE/MPU6050/mpu6050.h"
#include "HARDWARE/ADC/adc.h"
#include "HARDWARE/ENCODER/encoder.h"
#include "HARDWARE/EXTI/exti.h"
#include "HARDWARE/IIC/IIC.h"
#include "HARDWARE/MOTOR/motor.h"
#include "SYSTEM/delay/delay.h"
#include "SYSTEM/sys/sys.h"
#include "SYSTEM/usart/usart.h"

u8 Way_Angle = 1;
u8 Flag_Show = 0;
int Encoder_Left = 0, Encoder_Right = 0;
int Moto1 = 0, Moto2 = 0;
float Angle_Balance = 0, Gyro_Balance = 0, Gyro_Turn = 0;
float Acceleration_Z = 0;
u8 delay_50 = 0, delay_flag = 0;

// Brings the board up, arms the sensor line last, then idles: all work is done by the
// control cycle's interrupt.
int main(void) {
    Stm32_Clock_Init(9);  // 72 MHz from the 8 MHz crystal
    delay_init(72);
    uart_init(72, 128000);
    Kestrel_PWM_Init(7199, 0);  // 10 kHz PWM, motors off
    Encoder_Init_TIM2();        // right wheel
    Encoder_Init_TIM4();        // left wheel
    Adc_Init();
    IIC_Init();
    MPU6050_initialize();
    DMP_Init();   // selects USART1 before its first message
    EXTI_Init();  // from here on the control cycle runs
    for (;;) chip_idle();
}
