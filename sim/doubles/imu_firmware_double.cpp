// Linked into the firmware object of the PC build in place of the sensor bring-up's DMP
// part and the attitude read-out, which are not written yet. The identity check is real
// (over the bus, against the sensor model); the DMP's packets come from the board's
// stand-in (sim/doubles/imu_double.h).
#include <stdint.h>
#include <stdio.h>

#include "BALANCE/MPU6050/mpu6050.h"
#include "HARDWARE/IIC/IIC.h"
#include "USER/main.h"

extern "C" int vardo_double_read_attitude(float* pitch, float* roll, int16_t gyro[3],
                                          int16_t accel[3]);
extern "C" void vardo_double_bring_up(void);

void DMP_Init(void) {
    u8 temp = 0;
    i2cRead(0x68, 0x75, 1, &temp);
    Flag_Show = 1;
    printf("mpu_set_sensor complete ......\r\n");
    if (temp != 0x68) chip_system_reset();
    printf("mpu_set_sensor complete ......\r\n");
    printf("mpu_configure_fifo complete ......\r\n");
    printf("mpu_set_sample_rate complete ......\r\n");
    printf("dmp_load_motion_driver_firmware complete ......\r\n");
    printf("dmp_set_orientation complete ......\r\n");
    printf("dmp_enable_feature complete ......\r\n");
    printf("dmp_set_fifo_rate complete ......\r\n");
    printf("mpu_set_dmp_state complete ......\r\n");
    printf("\xB3\xF6\xC0\xB4\xC1\xCB");
    vardo_double_bring_up();
}

void Read_DMP(void) {
    sensors = 0;
    if (vardo_double_read_attitude(&Pitch, &Roll, gyro, accel)) sensors = 0x178;
}
