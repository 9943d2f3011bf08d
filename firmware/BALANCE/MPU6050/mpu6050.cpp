#include "BALANCE/MPU6050/mpu6050.h"

#include <math.h>
#include <stdio.h>

#include "BALANCE/DMP/inv_mpu.h"
#include "BALANCE/DMP/inv_mpu_dmp_motion_driver.h"
#include "HARDWARE/IIC/IIC.h"
#include "USER/main.h"

// How the sensor sits on the board, row-major: a half turn about z (the board's
// x and y are the sensor's negated).
static signed char gyro_orientation[9] = {-1, 0, 0, 0, -1, 0, 0, 0, 1};

u8 buffer[14];
s16 MPU6050_FIFO[6][11];

// The attitude sample; the identity quaternion until the first packet.
short gyro[3];
short accel[3];
short sensors;
float Pitch;
float Roll;
float q0 = 1.0f, q1, q2, q3;

static const float q30 = 1073741824.0f;  // 2^30: one in the DMP's fixed-point quaternion

// Each setter is a read-modify-write of one register field: two bus
// transactions.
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

// The whole WHO_AM_I register.
u8 MPU6050_getDeviceID(void) {
    IICreadBytes(devAddr, MPU6050_RA_WHO_AM_I, 1, buffer);
    return buffer[0];
}

u8 MPU6050_testConnection(void) {
    return MPU6050_getDeviceID() == 0x68 ? 1 : 0;
}

// Clock from the y gyro's PLL, +-2000 deg/s, +-2 g, awake, its own bus master
// and the bypass off. Nothing is checked: the full bring-up resets and
// configures the sensor again.
void MPU6050_initialize(void) {
    MPU6050_setClockSource(MPU6050_CLOCK_PLL_YGYRO);
    MPU6050_setFullScaleGyroRange(MPU6050_GYRO_FS_2000);
    MPU6050_setFullScaleAccelRange(MPU6050_ACCEL_FS_2);
    MPU6050_setSleepEnabled(0);
    MPU6050_setI2CMasterModeEnabled(0);
    MPU6050_setI2CBypassEnabled(0);
}

// Code of one matrix row: its first nonzero entry, bit 2 the sign, bits 1..0
// the column; 7 for a row of zeros.
static unsigned short inv_row_2_scale(const signed char* row) {
    unsigned short b;
    if (row[0] > 0)
        b = 0;
    else if (row[0] < 0)
        b = 4;
    else if (row[1] > 0)
        b = 1;
    else if (row[1] < 0)
        b = 5;
    else if (row[2] > 0)
        b = 2;
    else if (row[2] < 0)
        b = 6;
    else
        b = 7;
    return b;
}

// The DMP's orientation scalar of a mounting matrix: three row codes, row 0
// lowest.
static unsigned short inv_orientation_matrix_to_scalar(const signed char* mtx) {
    unsigned short scalar;
    scalar = inv_row_2_scale(mtx);
    scalar |= inv_row_2_scale(mtx + 3) << 3;
    scalar |= inv_row_2_scale(mtx + 6) << 6;
    return scalar;
}

// Hands the resting biases to the DMP only when the self-test reports all of
// 0x07; the sensor's self-test reports gyro and accel (at most 0x03), so none
// are loaded.
static void run_self_test(void) {
    int result;
    s32 gyro_bias[3], accel_bias[3];
    result = mpu_run_self_test(gyro_bias, accel_bias);
    if (result == 0x7) {
        float sens;
        u16 accel_sens;
        mpu_get_gyro_sens(&sens);
        gyro_bias[0] = chip_f2i((float)gyro_bias[0] * sens);
        gyro_bias[1] = chip_f2i((float)gyro_bias[1] * sens);
        gyro_bias[2] = chip_f2i((float)gyro_bias[2] * sens);
        dmp_set_gyro_bias(gyro_bias);
        mpu_get_accel_sens(&accel_sens);
        accel_bias[0] = (s32)((u32)accel_bias[0] * accel_sens);
        accel_bias[1] = (s32)((u32)accel_bias[1] * accel_sens);
        accel_bias[2] = (s32)((u32)accel_bias[2] * accel_sens);
        dmp_set_accel_bias(accel_bias);
        printf("setting bias succesfully ......\r\n");
    }
}

// Reset request; the priority grouping is kept.
static void NVIC_SystemReset(void) {
    chip_system_reset();
}

// Identity check, then the driver's set-up step by step with a line for each
// step that worked, the self-test, and the DMP switched on. Only a failing
// mpu_init stops the sequence.
void DMP_Init(void) {
    u8 temp[1] = {0};
    i2cRead(0x68, 0x75, 1, temp);  // WHO_AM_I; a failed read leaves 0
    Flag_Show = 1;                 // console on USART1 from here on
    printf("mpu_set_sensor complete ......\r\n");
    if (temp[0] != 0x68) NVIC_SystemReset();
    if (!mpu_init()) {
        if (!mpu_set_sensors(INV_XYZ_GYRO | INV_XYZ_ACCEL))
            printf("mpu_set_sensor complete ......\r\n");
        if (!mpu_configure_fifo(INV_XYZ_GYRO | INV_XYZ_ACCEL))
            printf("mpu_configure_fifo complete ......\r\n");
        if (!mpu_set_sample_rate(DEFAULT_MPU_HZ)) printf("mpu_set_sample_rate complete ......\r\n");
        if (!dmp_load_motion_driver_firmware())
            printf("dmp_load_motion_driver_firmware complete ......\r\n");
        if (!dmp_set_orientation(inv_orientation_matrix_to_scalar(gyro_orientation)))
            printf("dmp_set_orientation complete ......\r\n");
        if (!dmp_enable_feature(DMP_FEATURE_6X_LP_QUAT | DMP_FEATURE_TAP |
                                DMP_FEATURE_ANDROID_ORIENT | DMP_FEATURE_SEND_RAW_ACCEL |
                                DMP_FEATURE_SEND_CAL_GYRO | DMP_FEATURE_GYRO_CAL))
            printf("dmp_enable_feature complete ......\r\n");
        if (!dmp_set_fifo_rate(DEFAULT_MPU_HZ)) printf("dmp_set_fifo_rate complete ......\r\n");
        run_self_test();
        if (!mpu_set_dmp_state(1)) printf("mpu_set_dmp_state complete ......\r\n");
    }
    printf("\xB3\xF6\xC0\xB4\xC1\xCB");  // closing text in GB2312, no line end
}

// One packet from the DMP; pitch and roll from its quaternion. A call that
// finds no packet leaves the attitude as it was.
void Read_DMP(void) {
    u32 sensor_timestamp;
    u8 more;
    s32 quat[4];
    float s;
    dmp_read_fifo(gyro, accel, quat, &sensor_timestamp, &sensors, &more);
    if (sensors & INV_WXYZ_QUAT) {
        q0 = (float)quat[0] / q30;
        q1 = (float)quat[1] / q30;
        q2 = (float)quat[2] / q30;
        q3 = (float)quat[3] / q30;
        s = -2 * q1 * q3 + 2 * q0 * q2;
        // A unit quaternion can still give a sum a hair beyond 1 near +-90 degrees;
        // asin would return NaN there, and a NaN pitch reads as upright to the fall
        // check.
        if (s > 1.0f) s = 1.0f;
        if (s < -1.0f) s = -1.0f;
        Pitch = (float)(asin((double)s) * 57.3);
        Roll = (float)(atan2((double)(2 * q2 * q3 + 2 * q0 * q1),
                             (double)(-2 * q1 * q1 - 2 * q2 * q2 + 1)) *
                       57.3);
    }
}

// Die temperature in tenths of a degree Celsius: two single-byte reads, low
// byte first.
int Read_Temperature(void) {
    float Temp;
    u8 lo = I2C_ReadOneByte(devAddr, MPU6050_RA_TEMP_OUT_L);
    u8 hi = I2C_ReadOneByte(devAddr, MPU6050_RA_TEMP_OUT_H);
    Temp = (float)(s16)(((u16)hi << 8) | lo);
    Temp = (float)(((double)(Temp / 340.0f) + 36.53) * 10.0);
    return chip_f2i(Temp);
}

// Moves the window of the last ten samples on by one and averages each channel.
void MPU6050_newValues(s16 ax, s16 ay, s16 az, s16 gx, s16 gy, s16 gz) {
    unsigned char i;
    s32 sum = 0;
    for (i = 1; i < 10; i++) {
        MPU6050_FIFO[0][i - 1] = MPU6050_FIFO[0][i];
        MPU6050_FIFO[1][i - 1] = MPU6050_FIFO[1][i];
        MPU6050_FIFO[2][i - 1] = MPU6050_FIFO[2][i];
        MPU6050_FIFO[3][i - 1] = MPU6050_FIFO[3][i];
        MPU6050_FIFO[4][i - 1] = MPU6050_FIFO[4][i];
        MPU6050_FIFO[5][i - 1] = MPU6050_FIFO[5][i];
    }
    MPU6050_FIFO[0][9] = ax;
    MPU6050_FIFO[1][9] = ay;
    MPU6050_FIFO[2][9] = az;
    MPU6050_FIFO[3][9] = gx;
    MPU6050_FIFO[4][9] = gy;
    MPU6050_FIFO[5][9] = gz;
    for (int row = 0; row < 6; row++) {
        sum = 0;
        for (i = 0; i < 10; i++) sum += MPU6050_FIFO[row][i];
        MPU6050_FIFO[row][10] = (s16)(sum / 10);
    }
}
