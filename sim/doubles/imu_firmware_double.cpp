// Linked into the firmware object of the PC build in place of the sensor bring-up and
// read-out, which are not written yet: they take their data from the board's sensor
// stand-in (sim/doubles/imu_double.h).
#include <stdint.h>
#include <stdio.h>

#include "BALANCE/MPU6050/mpu6050.h"
#include "USER/main.h"

extern "C" int vardo_double_read_attitude(float* pitch, float* roll, int16_t gyro[3],
                                          int16_t accel[3]);
extern "C" void vardo_double_bring_up(void);

short gyro[3];
short accel[3];
short sensors;
float Pitch;
float Roll;
float q0 = 1.0f, q1, q2, q3;

void MPU6050_initialize(void) {}

void DMP_Init(void) {
    Flag_Show = 1;
    printf("mpu_set_sensor complete ......\r\n");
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
