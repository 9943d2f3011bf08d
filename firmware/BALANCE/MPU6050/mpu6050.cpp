#include "BALANCE/MPU6050/mpu6050.h"

#include "HARDWARE/IIC/IIC.h"

// The attitude sample; the identity quaternion until the first packet.
short gyro[3];
short accel[3];
short sensors;
float Pitch;
float Roll;
float q0 = 1.0f, q1, q2, q3;

// Each setter is a read-modify-write of one register field: two bus transactions.
void MPU6050_setClockSource(u8 source) {
    IICwriteBits(devAddr, MPU6050_RA_PWR_MGMT_1, MPU6050_PWR1_CLKSEL_BIT,
                 MPU6050_PWR1_CLKSEL_LENGTH, source);
}

void MPU6050_setFullScaleGyroRange(u8 range) {
    IICwriteBits(devAddr, MPU6050_RA_GYRO_CONFIG, MPU6050_GCONFIG_FS_SEL_BIT,
                 MPU6050_GCONFIG_FS_SEL_LENGTH, range);
}

void MPU6050_setFullScaleAccelRange(u8 range) {
    IICwriteBits(devAddr, MPU6050_RA_ACCEL_CONFIG, MPU6050_ACONFIG_AFS_SEL_BIT,
                 MPU6050_ACONFIG_AFS_SEL_LENGTH, range);
}

void MPU6050_setSleepEnabled(u8 enabled) {
    IICwriteBit(devAddr, MPU6050_RA_PWR_MGMT_1, MPU6050_PWR1_SLEEP_BIT, enabled);
}

void MPU6050_setI2CMasterModeEnabled(u8 enabled) {
    IICwriteBit(devAddr, MPU6050_RA_USER_CTRL, MPU6050_USERCTRL_I2C_MST_EN_BIT, enabled);
}

void MPU6050_setI2CBypassEnabled(u8 enabled) {
    IICwriteBit(devAddr, MPU6050_RA_INT_PIN_CFG, MPU6050_INTCFG_I2C_BYPASS_EN_BIT, enabled);
}

// Clock from the y gyro's PLL, +-2000 deg/s, +-2 g, awake, its own bus master and the
// bypass off. Nothing is checked: the full bring-up resets and configures the sensor again.
void MPU6050_initialize(void) {
    MPU6050_setClockSource(MPU6050_CLOCK_PLL_YGYRO);
    MPU6050_setFullScaleGyroRange(MPU6050_GYRO_FS_2000);
    MPU6050_setFullScaleAccelRange(MPU6050_ACCEL_FS_2);
    MPU6050_setSleepEnabled(0);
    MPU6050_setI2CMasterModeEnabled(0);
    MPU6050_setI2CBypassEnabled(0);
}
