// Stand-in for the sensor bring-up's DMP part and the attitude read-out in the MCU image,
// until the motion sensor driver and its DMP driver are in. It checks the sensor's identity
// the way the bring-up does and then ends as the bring-up ends when the driver cannot start
// the sensor: no DMP, no packets, so the control cycle never gets an attitude.
#include <stdio.h>

#include "BALANCE/MPU6050/mpu6050.h"
#include "HARDWARE/IIC/IIC.h"
#include "USER/main.h"

void DMP_Init(void) {
    u8 temp = 0;
    i2cRead(0x68, 0x75, 1, &temp);  // WHO_AM_I; a failed read leaves 0
    Flag_Show = 1;                  // console on USART1 from here on
    printf("mpu_set_sensor complete ......\r\n");
    if (temp != 0x68) chip_system_reset();
    printf("\xB3\xF6\xC0\xB4\xC1\xCB");  // closing text, GB2312, no line end
}

// No DMP running: never a packet.
void Read_DMP(void) {
    sensors = 0;
}
