// MPU-6050 register-level driver. All it knows about the chip lives in `st`: three constant
// tables (register addresses, device constants, self-test limits) and the configuration it
// last wrote, so that setters can skip a write that would change nothing.
#include "BALANCE/DMP/inv_mpu.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "HARDWARE/IIC/IIC.h"
#include "SYSTEM/delay/delay.h"

// ---- register bits ---------------------------------------------------------------------------
#define BIT_DMP_EN (0x80)
// Equal values recur because a bit has meaning only in its own register: 0x40 is the FIFO switch
// in user_ctrl, the motion interrupt in int_enable and sleep in pwr_mgmt_1.
#define BIT_FIFO_EN (0x40)
#define BIT_AUX_IF_EN (0x20)
#define BIT_DMP_RST (0x08)
#define BIT_FIFO_RST (0x04)
#define BIT_MOT_INT_EN (0x40)
#define BIT_DMP_INT_EN (0x02)
#define BIT_DATA_RDY_EN (0x01)
#define BIT_FIFO_OVERFLOW (0x10)
#define BIT_ACTL (0x80)
#define BIT_LATCH_EN (0x20)
#define BIT_ANY_RD_CLR (0x10)
#define BIT_BYPASS_EN (0x02)
#define BIT_RESET (0x80)
#define BIT_SLEEP (0x40)
#define BIT_LPA_CYCLE (0x20)
#define BITS_CLK (0x07)
#define BIT_STBY_XA (0x20)
#define BIT_STBY_YA (0x10)
#define BIT_STBY_ZA (0x08)
#define BIT_STBY_XYZA (BIT_STBY_XA | BIT_STBY_YA | BIT_STBY_ZA)
#define BIT_STBY_XG (0x04)
#define BIT_STBY_YG (0x02)
#define BIT_STBY_ZG (0x01)
#define BIT_STBY_XYZG (BIT_STBY_XG | BIT_STBY_YG | BIT_STBY_ZG)
#define BITS_FSR (0x18)
#define BITS_HPF (0x07)
#define BITS_LPF (0x07)

// Largest FIFO packet without the DMP (accel and three gyro axes); bytes per firmware write.
#define MAX_PACKET_LENGTH (12)
// Must divide the 256-byte memory bank evenly. Chunks that start at address 0 then end exactly on
// bank boundaries, and mpu_write_mem refuses a transfer that crosses one.
#define LOAD_CHUNK (16)

// Registers addressed by number rather than through the table.
#define REG_FINE_GAIN_X (0x03)
#define REG_SELF_TEST_X (0x0D)
#define REG_FIFO_EN (0x23)

// ---- codes --------------------------------------------------------------------------------
enum gyro_fsr_e {
    // The codes are the values of a two-bit field that starts at bit 3 of the configuration
    // register, so the order is fixed and users shift by 3: 2000 dps is 3 << 3 = 0x18.
    INV_FSR_250DPS = 0,
    INV_FSR_500DPS,
    INV_FSR_1000DPS,
    INV_FSR_2000DPS,
    NUM_GYRO_FSR
};

enum accel_fsr_e { INV_FSR_2G = 0, INV_FSR_4G, INV_FSR_8G, INV_FSR_16G, NUM_ACCEL_FSR };

enum lpf_e {
    // Written to the filter register unshifted, so the order is fixed. mpu_set_lpf picks from 188
    // Hz down to 5 Hz and leaves out both ends, where the gyro no longer samples from a 1 kHz
    // base.
    INV_FILTER_256HZ_NOLPF2 = 0,
    INV_FILTER_188HZ,
    INV_FILTER_98HZ,
    INV_FILTER_42HZ,
    INV_FILTER_20HZ,
    INV_FILTER_10HZ,
    INV_FILTER_5HZ,
    INV_FILTER_2100HZ_NOLPF,
    NUM_FILTER
};

enum clock_sel_e { INV_CLK_INTERNAL = 0, INV_CLK_PLL, NUM_CLK };

// Goes into the top two bits of pwr_mgmt_2, hence the shift by 6 where it is used.
enum lp_accel_rate_e { INV_LPA_1_25HZ = 0, INV_LPA_5HZ, INV_LPA_20HZ, INV_LPA_40HZ };

// ---- driver state ---------------------------------------------------------------------------
struct gyro_reg_s {
    u8 who_am_i;
    u8 rate_div;
    u8 lpf;
    u8 prod_id;
    u8 user_ctrl;
    u8 fifo_en;
    u8 gyro_cfg;
    u8 accel_cfg;
    u8 motion_thr;
    u8 motion_dur;
    u8 fifo_count_h;
    u8 fifo_r_w;
    u8 raw_gyro;
    u8 raw_accel;
    u8 temp;
    u8 int_enable;
    u8 dmp_int_status;
    u8 int_status;
    u8 pwr_mgmt_1;
    u8 pwr_mgmt_2;
    u8 int_pin_cfg;
    u8 mem_r_w;
    u8 accel_offs;
    u8 i2c_mst;
    u8 bank_sel;
    u8 mem_start_addr;
    u8 prgm_start_h;
};

struct hw_s {
    u8 addr;
    u16 max_fifo;
    u8 num_reg;
    u16 temp_sens;
    s16 temp_offset;
    u16 bank_size;
};

// Settings in force before motion-interrupt mode, held in the units of the public getters (dps, g,
// Hz) and not as register codes, so they can be handed straight back to the setters. All zero
// means nothing has been saved.
struct motion_int_cache_s {
    u16 gyro_fsr;
    u8 accel_fsr;
    u16 lpf;
    u16 sample_rate;
    u8 sensors_on;
    u8 fifo_sensors;
    u8 dmp_on;
};

// Mirror of the chip's configuration. Ranges and filter are held as register codes, with 0xFF for
// "unknown, write it next time".
struct chip_cfg_s {
    u8 gyro_fsr;
    u8 accel_fsr;
    // Zero means asleep, and also makes most calls refuse to work. A failed mpu_set_sensors leaves
    // it at zero for that reason.
    u8 sensors;
    u8 lpf;
    u8 clk_src;
    // The rate really obtained after the integer divider, which may differ from the one asked for.
    u16 sample_rate;
    // Survives while the DMP runs, so that mpu_set_dmp_state(0) can give the FIFO back to the same
    // sensors.
    u8 fifo_enable;
    // The value set_int_enable last wrote. mpu_reset_fifo uses it as a yes/no flag to decide
    // whether to arm the interrupt again.
    u8 int_enable;
    u8 bypass_mode;
    u8 accel_half;
    u8 lp_accel_mode;
    u8 int_motion_only;
    motion_int_cache_s cache;
    u8 active_low_int;
    u8 latched_int;
    u8 dmp_on;
    u8 dmp_loaded;
    // Remembered from mpu_load_firmware and applied when the DMP is switched on.
    u16 dmp_sample_rate;
};

struct test_s {
    // Counts per dps, and below it counts per g, as whole numbers: the integer divisions in the
    // table give 131 and 2048.
    u32 gyro_sens;
    u32 accel_sens;
    u8 reg_rate_div;
    u8 reg_lpf;
    u8 reg_gyro_fsr;
    u8 reg_accel_fsr;
    u16 wait_ms;
    u8 packet_thresh;
    float min_dps;
    float max_dps;
    float max_gyro_var;
    float min_g;
    float max_g;
    float max_accel_var;
};

struct gyro_state_s {
    const gyro_reg_s* reg;
    const hw_s* hw;
    chip_cfg_s chip_cfg;
    const test_s* test;
};

// Filled by position, so the entries must follow the field order of gyro_reg_s. Several transfers
// write or read two neighbours in one burst and rely on their addresses being consecutive:
// pwr_mgmt_1/2, motion_thr/dur, bank_sel/mem_start_addr and dmp_int_status/int_status.
static const gyro_reg_s reg = {
    0x75,  // who_am_i
    0x19,  // rate_div
    0x1A,  // lpf
    0x0C,  // prod_id
    0x6A,  // user_ctrl
    0x23,  // fifo_en
    0x1B,  // gyro_cfg
    0x1C,  // accel_cfg
    0x1F,  // motion_thr
    0x20,  // motion_dur
    0x72,  // fifo_count_h
    0x74,  // fifo_r_w
    0x43,  // raw_gyro
    0x3B,  // raw_accel
    0x41,  // temp
    0x38,  // int_enable
    0x39,  // dmp_int_status
    0x3A,  // int_status
    0x6B,  // pwr_mgmt_1
    0x6C,  // pwr_mgmt_2
    0x37,  // int_pin_cfg
    0x6F,  // mem_r_w
    0x06,  // accel_offs
    0x24,  // i2c_mst
    0x6D,  // bank_sel
    0x6E,  // mem_start_addr
    0x70,  // prgm_start_h
};

static const hw_s hw = {
    0x68,  // addr
    1024,  // max_fifo
    118,   // num_reg
    340,   // temp_sens
    -521,  // temp_offset
    256,   // bank_size
};

static const test_s test = {
    32768 / 250,  // gyro_sens
    32768 / 16,   // accel_sens
    0,            // reg_rate_div: 1 kHz
    1,            // reg_lpf: 188 Hz
    0,            // reg_gyro_fsr: 250 dps
    0x18,         // reg_accel_fsr: 16 g
    50,           // wait_ms
    5,            // packet_thresh
    10.0f,        // min_dps
    105.0f,       // max_dps
    0.14f,        // max_gyro_var
    0.3f,         // min_g
    0.95f,        // max_g
    0.14f,        // max_accel_var
};

// The configuration starts zeroed, so sensors is 0 and the range, filter and rate setters return
// -1 until mpu_init has run.
static gyro_state_s st = {&reg, &hw, {}, &test};

// Declared early because mpu_configure_fifo calls it ahead of its definition.
static int set_int_enable(u8 enable);

// ---- bus ------------------------------------------------------------------------------------
static int write_regs(u8 r, u8 len, const u8* data) {
    // A nonzero bus result of whatever kind is folded into -1, the driver's general failure code.
    return i2cWrite(st.hw->addr, r, len, data) ? -1 : 0;
}

static int write_reg(u8 r, u8 value) {
    return write_regs(r, 1, &value);
}

static int read_regs(u8 r, u8 len, u8* buf) {
    return i2cRead(st.hw->addr, r, len, buf) ? -1 : 0;
}

static s16 be16(const u8* p) {
    // Joined as unsigned and converted to signed last, so the sign comes from the high byte: 0xFF,
    // 0xFE gives -2.
    return (s16)(((u16)p[0] << 8) | p[1]);
}

void myget_ms(u32* time) {
    (void)time;
}

// ---- initialisation and configuration ------------------------------------------------------
int mpu_init(void) {
    u8 data[6];

    // The reset returns the registers to their defaults, which include sleep. The wait lets the
    // chip come back before it is addressed again, and the write of 0x00 then wakes it.
    if (write_reg(st.reg->pwr_mgmt_1, BIT_RESET)) return -1;
    delay_ms(100);
    if (write_reg(st.reg->pwr_mgmt_1, 0x00)) return -1;

    // The product revision is spread over bit 0 of three offset registers.
    if (read_regs(st.reg->accel_offs, 6, data)) return -1;
    // Bit 0 of bytes 1, 3 and 5 become bits 0, 1 and 2. With only byte 1's bit set the revision is
    // 1, a half-sensitivity part; bytes 1 and 5 together give 5, which is refused below.
    u8 rev = (u8)(((data[5] & 0x01) << 2) | ((data[3] & 0x01) << 1) | (data[1] & 0x01));
    if (rev) {
        if (rev == 1) {
            st.chip_cfg.accel_half = 1;
        } else if (rev == 2) {
            st.chip_cfg.accel_half = 0;
        } else {
            printf("Unsupported software product rev %d.\n", rev);
            return -1;
        }
    } else {
        // Revision 0 in the offset registers says nothing about sensitivity, so the low four bits
        // of the product ID decide instead.
        if (read_regs(st.reg->prod_id, 1, data)) return -1;
        rev = data[0] & 0x0F;
        if (!rev) {
            printf(
                "Product ID read as 0 indicates device is either incompatible or an MPU3050.\r\n");
            return -1;
        } else if (rev == 4) {
            printf("Half sensitivity part found.\r\n");
            st.chip_cfg.accel_half = 1;
        } else {
            st.chip_cfg.accel_half = 0;
        }
    }

    // Invalid values make every setter below write.
    st.chip_cfg.sensors = 0xFF;
    // The placeholder in sensors has a second use: being nonzero, it lets the setters below pass
    // their "chip is awake" check.
    st.chip_cfg.gyro_fsr = 0xFF;
    st.chip_cfg.accel_fsr = 0xFF;
    st.chip_cfg.lpf = 0xFF;
    st.chip_cfg.sample_rate = 0xFFFF;
    st.chip_cfg.fifo_enable = 0xFF;
    st.chip_cfg.bypass_mode = 0xFF;
    st.chip_cfg.clk_src = INV_CLK_PLL;
    st.chip_cfg.active_low_int = 1;
    st.chip_cfg.latched_int = 0;
    st.chip_cfg.int_motion_only = 0;
    st.chip_cfg.lp_accel_mode = 0;
    memset(&st.chip_cfg.cache, 0, sizeof(st.chip_cfg.cache));
    st.chip_cfg.dmp_on = 0;
    st.chip_cfg.dmp_loaded = 0;
    st.chip_cfg.dmp_sample_rate = 0;

    if (mpu_set_gyro_fsr(2000)) return -1;
    if (mpu_set_accel_fsr(2)) return -1;
    if (mpu_set_lpf(42)) return -1;
    // The divider becomes 1000 / 50 - 1 = 19. The call also moves the filter: half of 50 is 25,
    // which selects 20 Hz and replaces the 42 Hz set just before.
    if (mpu_set_sample_rate(50)) return -1;
    if (mpu_configure_fifo(0)) return -1;
    if (mpu_set_bypass(0)) return -1;
    // Comes last because it puts the chip to sleep and sets sensors to 0, after which the setters
    // above would refuse. A caller has to select sensors with mpu_set_sensors before using the
    // chip.
    mpu_set_sensors(0);
    return 0;
}

// Powers the chosen sensors and puts the rest in standby. With a gyro axis on, the clock comes
// from the gyro PLL; with other sensors alone the internal oscillator is used; an empty mask sets
// the sleep bit. If a write fails, sensors is cleared, so later calls refuse rather than work with
// an unknown power state.
int mpu_set_sensors(u8 sensors) {
    u8 data;
    if (sensors & INV_XYZ_GYRO)
        data = INV_CLK_PLL;
    else if (sensors)
        data = 0;
    else
        data = BIT_SLEEP;
    if (write_reg(st.reg->pwr_mgmt_1, data)) {
        st.chip_cfg.sensors = 0;
        return -1;
    }
    // The sleep bit shares the register but is not part of the clock choice, so it is masked off.
    st.chip_cfg.clk_src = data & ~BIT_SLEEP;

    // These are standby bits, the inverse of the request. Accelerometer alone gives 0x07 (three
    // gyro axes off), an empty mask gives 0x3F. The accelerometer is switched as a whole, the gyro
    // axis by axis.
    data = 0;
    if (!(sensors & INV_X_GYRO)) data |= BIT_STBY_XG;
    if (!(sensors & INV_Y_GYRO)) data |= BIT_STBY_YG;
    if (!(sensors & INV_Z_GYRO)) data |= BIT_STBY_ZG;
    if (!(sensors & INV_XYZ_ACCEL)) data |= BIT_STBY_XYZA;
    if (write_reg(st.reg->pwr_mgmt_2, data)) {
        st.chip_cfg.sensors = 0;
        return -1;
    }

    // Latched interrupts belong to the accelerometer-only low-power mode.
    if (sensors && (sensors != INV_XYZ_ACCEL)) mpu_set_int_latched(0);

    st.chip_cfg.sensors = sensors;
    // The write to pwr_mgmt_1 above has already cleared the cycle bit, so low-power mode has
    // ended.
    st.chip_cfg.lp_accel_mode = 0;
    delay_ms(50);
    return 0;
}

// Accepts exactly the four ranges listed. The cached code changes only after a successful write,
// so a failed call is not mistaken for done when it is repeated.
int mpu_set_gyro_fsr(u16 fsr) {
    u8 data;
    if (!st.chip_cfg.sensors) return -1;
    switch (fsr) {
        case 250:
            data = INV_FSR_250DPS;
            break;
        case 500:
            data = INV_FSR_500DPS;
            break;
        case 1000:
            data = INV_FSR_1000DPS;
            break;
        case 2000:
            data = INV_FSR_2000DPS;
            break;
        default:
            return -1;
    }
    if (st.chip_cfg.gyro_fsr == data) return 0;
    // The whole register is written, which also clears the self-test bits above the range field.
    if (write_reg(st.reg->gyro_cfg, (u8)(data << 3))) return -1;
    st.chip_cfg.gyro_fsr = data;
    return 0;
}

int mpu_set_accel_fsr(u8 fsr) {
    u8 data;
    if (!st.chip_cfg.sensors) return -1;
    switch (fsr) {
        case 2:
            data = INV_FSR_2G;
            break;
        case 4:
            data = INV_FSR_4G;
            break;
        case 8:
            data = INV_FSR_8G;
            break;
        case 16:
            data = INV_FSR_16G;
            break;
        default:
            return -1;
    }
    if (st.chip_cfg.accel_fsr == data) return 0;
    // Clears the self-test bits and the high-pass filter bits along with setting the range, so a
    // motion-interrupt setup in this register does not outlive the write.
    if (write_reg(st.reg->accel_cfg, (u8)(data << 3))) return -1;
    st.chip_cfg.accel_fsr = data;
    return 0;
}

// Picks the widest filter that does not exceed the request, with 5 Hz as the floor: 100 gives 98
// Hz, 41 gives 20 Hz, 0 gives 5 Hz.
int mpu_set_lpf(u16 lpf) {
    u8 data;
    if (!st.chip_cfg.sensors) return -1;
    if (lpf >= 188)
        data = INV_FILTER_188HZ;
    else if (lpf >= 98)
        data = INV_FILTER_98HZ;
    else if (lpf >= 42)
        data = INV_FILTER_42HZ;
    else if (lpf >= 20)
        data = INV_FILTER_20HZ;
    else if (lpf >= 10)
        data = INV_FILTER_10HZ;
    else
        data = INV_FILTER_5HZ;
    if (st.chip_cfg.lpf == data) return 0;
    if (write_reg(st.reg->lpf, data)) return -1;
    st.chip_cfg.lpf = data;
    return 0;
}

int mpu_set_sample_rate(u16 rate) {
    if (!st.chip_cfg.sensors) return -1;
    if (st.chip_cfg.dmp_on) return -1;  // the DMP's rate is fixed while it runs

    // In low-power mode a rate of 1 to 40 is a wake-up rate and the divider stays out of it. A
    // rate of 0 or above 40 leaves that mode first and then goes on to the divider.
    if (st.chip_cfg.lp_accel_mode) {
        if (rate && (rate <= 40)) {
            mpu_lp_accel_mode((u8)rate);
            return 0;
        }
        mpu_lp_accel_mode(0);
    }
    // The limits keep the divider within its one-byte register (1000 / 4 - 1 = 249) and rule out a
    // division by zero.
    if (rate < 4)
        rate = 4;
    else if (rate > 1000)
        rate = 1000;

    // The chip divides a 1 kHz base by one more than this value. Integer division can make the
    // result faster than requested: 300 gives 1000 / 300 - 1 = 2, hence a real rate of 333 Hz, and
    // that is what gets stored.
    u8 data = (u8)(1000 / rate - 1);
    if (write_reg(st.reg->rate_div, data)) return -1;
    st.chip_cfg.sample_rate = (u16)(1000 / (1 + data));

    // The filter follows at half the sample rate.
    mpu_set_lpf(st.chip_cfg.sample_rate >> 1);
    return 0;
}

int mpu_set_bypass(u8 bypass_on) {
    u8 tmp;
    if (st.chip_cfg.bypass_mode == bypass_on) return 0;

    // Read first and then altered in one bit, so that the FIFO and DMP enables in the same
    // register survive.
    if (read_regs(st.reg->user_ctrl, 1, &tmp)) return -1;
    // Bypass ties the auxiliary bus to the main one, so the chip's own master on that bus has to
    // be off. Without bypass the master runs if a compass is selected.
    if (bypass_on) {
        tmp &= ~BIT_AUX_IF_EN;
    } else {
        if (st.chip_cfg.sensors & INV_XYZ_COMPASS)
            tmp |= BIT_AUX_IF_EN;
        else
            tmp &= ~BIT_AUX_IF_EN;
    }
    if (write_reg(st.reg->user_ctrl, tmp)) return -1;
    delay_ms(3);

    // Bypass, interrupt polarity and latching share one register, which is rebuilt from the cache
    // here and in mpu_set_int_latched. A new option in this register has to be added in both
    // places or one of them will erase it.
    tmp = bypass_on ? BIT_BYPASS_EN : 0;
    if (st.chip_cfg.active_low_int) tmp |= BIT_ACTL;
    if (st.chip_cfg.latched_int) tmp |= BIT_LATCH_EN | BIT_ANY_RD_CLR;
    if (write_reg(st.reg->int_pin_cfg, tmp)) return -1;

    st.chip_cfg.bypass_mode = bypass_on;
    return 0;
}

int mpu_set_int_latched(u8 enable) {
    u8 tmp;
    if (st.chip_cfg.latched_int == enable) return 0;

    // In latched mode the line stays active until some register is read, so no particular status
    // read is needed to release it.
    tmp = enable ? (BIT_LATCH_EN | BIT_ANY_RD_CLR) : 0;
    if (st.chip_cfg.bypass_mode) tmp |= BIT_BYPASS_EN;
    if (st.chip_cfg.active_low_int) tmp |= BIT_ACTL;
    if (write_reg(st.reg->int_pin_cfg, tmp)) return -1;
    st.chip_cfg.latched_int = enable;
    return 0;
}

int mpu_set_int_level(u8 active_low) {
    // Stored without a bus access. The pin takes the new polarity the next time mpu_set_bypass or
    // mpu_set_int_latched writes the pin register.
    st.chip_cfg.active_low_int = active_low;
    return 0;
}

// Wake-up code and filter request for a low-power accelerometer rate of 1 to 40 Hz.
static void lp_accel_rate(u8 rate, u8* wake_code, u16* lpf) {
    // Rates are rounded up to the next one the chip offers: 6 to 20 wake it at 20 Hz, 21 to 40 at
    // 40 Hz. A request of 1 gives 1.25 Hz.
    if (rate == 1) {
        *wake_code = INV_LPA_1_25HZ;
        *lpf = 5;
    } else if (rate <= 5) {
        *wake_code = INV_LPA_5HZ;
        *lpf = 5;
    } else if (rate <= 20) {
        *wake_code = INV_LPA_20HZ;
        *lpf = 10;
    } else {
        *wake_code = INV_LPA_40HZ;
        *lpf = 20;
    }
}

int mpu_lp_accel_mode(u8 rate) {
    u8 tmp[2];
    if (rate > 40) return -1;

    // Rate 0 ends cycling and leaves the accelerometer awake with the gyro axes in standby. Both
    // power registers go out in one burst.
    if (!rate) {
        mpu_set_int_latched(0);
        tmp[0] = 0;
        tmp[1] = BIT_STBY_XYZG;
        if (write_regs(st.reg->pwr_mgmt_1, 2, tmp)) return -1;
        st.chip_cfg.lp_accel_mode = 0;
        return 0;
    }

    // Latched interrupts: the chip sleeps between samples, so a pulse could be missed.
    mpu_set_int_latched(1);
    u8 wake_code;
    u16 lpf;
    lp_accel_rate(rate, &wake_code, &lpf);
    // Set before cycling starts and through the normal setter, so the cached filter code stays
    // true.
    mpu_set_lpf(lpf);
    tmp[0] = BIT_LPA_CYCLE;
    // Wake code in bits 6 and 7, gyro standby in the low bits: 20 Hz has code 2, giving 0x80 |
    // 0x07 = 0x87.
    tmp[1] = (u8)((wake_code << 6) | BIT_STBY_XYZG);
    if (write_regs(st.reg->pwr_mgmt_1, 2, tmp)) return -1;
    st.chip_cfg.sensors = INV_XYZ_ACCEL;
    st.chip_cfg.clk_src = 0;
    st.chip_cfg.lp_accel_mode = 1;
    // Must follow the setting of lp_accel_mode. With an empty sensor mask it is that flag which
    // makes mpu_configure_fifo turn the interrupt on instead of off.
    mpu_configure_fifo(0);
    return 0;
}

// ---- getters: from the cache alone ----------------------------------------------------------
int mpu_get_gyro_fsr(u16* fsr) {
    switch (st.chip_cfg.gyro_fsr) {
        case INV_FSR_250DPS:
            fsr[0] = 250;
            break;
        case INV_FSR_500DPS:
            fsr[0] = 500;
            break;
        case INV_FSR_1000DPS:
            fsr[0] = 1000;
            break;
        case INV_FSR_2000DPS:
            fsr[0] = 2000;
            break;
        default:
            // An unknown code yields 0 with a success result, whereas mpu_get_accel_fsr fails and
            // leaves the caller's variable untouched.
            fsr[0] = 0;
            break;
    }
    return 0;
}

int mpu_get_accel_fsr(u8* fsr) {
    switch (st.chip_cfg.accel_fsr) {
        case INV_FSR_2G:
            fsr[0] = 2;
            break;
        case INV_FSR_4G:
            fsr[0] = 4;
            break;
        case INV_FSR_8G:
            fsr[0] = 8;
            break;
        case INV_FSR_16G:
            fsr[0] = 16;
            break;
        default:
            return -1;
    }
    // On a half-sensitivity part the same register code covers twice the range, so code 0 reads as
    // 4 g. mpu_get_accel_sens halves its figure to match.
    if (st.chip_cfg.accel_half) fsr[0] = (u8)(fsr[0] << 1);
    return 0;
}

int mpu_get_lpf(u16* lpf) {
    switch (st.chip_cfg.lpf) {
        case INV_FILTER_188HZ:
            lpf[0] = 188;
            break;
        case INV_FILTER_98HZ:
            lpf[0] = 98;
            break;
        case INV_FILTER_42HZ:
            lpf[0] = 42;
            break;
        case INV_FILTER_20HZ:
            lpf[0] = 20;
            break;
        case INV_FILTER_10HZ:
            lpf[0] = 10;
            break;
        case INV_FILTER_5HZ:
            lpf[0] = 5;
            break;
        default:
            lpf[0] = 0;
            break;
    }
    return 0;
}

int mpu_get_sample_rate(u16* rate) {
    // While the DMP runs, the output rate is its own affair and the cached divider rate would
    // mislead.
    if (st.chip_cfg.dmp_on) return -1;
    rate[0] = st.chip_cfg.sample_rate;
    return 0;
}

int mpu_get_gyro_sens(float* sens) {
    switch (st.chip_cfg.gyro_fsr) {
        case INV_FSR_250DPS:
            // Counts per dps, which is 32768 divided by the range: 32768 / 2000 is about 16.4.
            // Divide a raw sample by this to get dps.
            sens[0] = 131.f;
            break;
        case INV_FSR_500DPS:
            sens[0] = 65.5f;
            break;
        case INV_FSR_1000DPS:
            sens[0] = 32.8f;
            break;
        case INV_FSR_2000DPS:
            sens[0] = 16.4f;
            break;
        default:
            return -1;
    }
    return 0;
}

int mpu_get_accel_sens(u16* sens) {
    switch (st.chip_cfg.accel_fsr) {
        case INV_FSR_2G:
            sens[0] = 16384;
            break;
        case INV_FSR_4G:
            sens[0] = 8192;
            break;
        case INV_FSR_8G:
            sens[0] = 4096;
            break;
        case INV_FSR_16G:
            sens[0] = 2048;
            break;
        default:
            return -1;
    }
    if (st.chip_cfg.accel_half) sens[0] >>= 1;
    return 0;
}

int mpu_get_fifo_config(u8* sensors) {
    sensors[0] = st.chip_cfg.fifo_enable;
    return 0;
}

int mpu_get_power_state(u8* power_on) {
    power_on[0] = st.chip_cfg.sensors ? 1 : 0;
    return 0;
}

// This driver handles no compass, so the compass calls fail without using the bus.
int mpu_get_compass_reg(s16* data, u32* timestamp) {
    (void)data;
    (void)timestamp;
    return -1;
}

int mpu_get_compass_fsr(u16* fsr) {
    (void)fsr;
    return -1;
}

int mpu_get_compass_sample_rate(u16* rate) {
    rate[0] = 0;
    return -1;
}

int mpu_set_compass_sample_rate(u16 rate) {
    (void)rate;
    return -1;
}

// ---- FIFO and data registers ----------------------------------------------------------------
int mpu_configure_fifo(u8 sensors) {
    int result = 0;
    // A compass request is dropped before the comparison below, so it does not count as a missing
    // sensor.
    sensors &= (u8)~INV_XYZ_COMPASS;

    // While the DMP runs it decides what enters the FIFO.
    if (st.chip_cfg.dmp_on) return 0;
    if (!st.chip_cfg.sensors) return -1;

    u8 prev = st.chip_cfg.fifo_enable;
    // Sensors that are not powered are dropped but the others are still set up. A result of -1 can
    // therefore mean "partly configured", not just "nothing done".
    st.chip_cfg.fifo_enable = sensors & st.chip_cfg.sensors;
    if (st.chip_cfg.fifo_enable != sensors) result = -1;  // some of them are asleep

    // Done before the reset, because mpu_reset_fifo arms the interrupt according to the flag
    // stored here. Low-power mode needs the interrupt even with an empty FIFO mask.
    if (sensors || st.chip_cfg.lp_accel_mode)
        set_int_enable(1);
    else
        set_int_enable(0);
    if (sensors) {
        if (mpu_reset_fifo()) {
            st.chip_cfg.fifo_enable = prev;
            return -1;
        }
    }
    return result;
}

// Data-ready interrupt without the DMP, the DMP's interrupt with it.
static int set_int_enable(u8 enable) {
    u8 tmp;
    // dmp_on selects which interrupt is meant, so callers that switch the DMP have to change that
    // flag at the right point between their calls.
    if (st.chip_cfg.dmp_on) {
        tmp = enable ? BIT_DMP_INT_EN : 0x00;
        if (write_reg(st.reg->int_enable, tmp)) return -1;
        st.chip_cfg.int_enable = tmp;
    } else {
        if (!st.chip_cfg.sensors) return -1;
        // The shortcut looks only at whether something is enabled, not at which source.
        // mpu_set_dmp_state therefore disables the interrupt before changing mode, which clears
        // the cached value.
        if (enable && st.chip_cfg.int_enable) return 0;
        tmp = enable ? BIT_DATA_RDY_EN : 0x00;
        if (write_reg(st.reg->int_enable, tmp)) return -1;
        st.chip_cfg.int_enable = tmp;
    }
    return 0;
}

int mpu_reset_fifo(void) {
    if (!st.chip_cfg.sensors) return -1;

    // Interrupt, FIFO sources and FIFO/DMP are stopped first, so nothing writes into the FIFO
    // while it is being cleared. They come back afterwards in the reverse spirit: first the FIFO,
    // then the interrupt, then the sources.
    if (write_reg(st.reg->int_enable, 0)) return -1;
    if (write_reg(st.reg->fifo_en, 0)) return -1;
    if (write_reg(st.reg->user_ctrl, 0)) return -1;

    if (st.chip_cfg.dmp_on) {
        // FIFO and DMP are reset together, so that the DMP does not carry on with a packet whose
        // beginning was just thrown away.
        if (write_reg(st.reg->user_ctrl, BIT_FIFO_RST | BIT_DMP_RST)) return -1;
        u8 data = BIT_DMP_EN | BIT_FIFO_EN;
        if (st.chip_cfg.sensors & INV_XYZ_COMPASS) data |= BIT_AUX_IF_EN;
        if (write_reg(st.reg->user_ctrl, data)) return -1;
        if (write_reg(st.reg->int_enable, st.chip_cfg.int_enable ? BIT_DMP_INT_EN : 0)) return -1;
        // The sensors' direct path stays closed; their samples mixed in between would shift the
        // DMP's packets.
        if (write_reg(st.reg->fifo_en, 0)) return -1;
    } else {
        if (write_reg(st.reg->user_ctrl, BIT_FIFO_RST)) return -1;
        u8 data;
        // In bypass the host reaches the auxiliary bus directly, so the chip's master stays off
        // even with a compass selected.
        if (st.chip_cfg.bypass_mode || !(st.chip_cfg.sensors & INV_XYZ_COMPASS))
            data = BIT_FIFO_EN;
        else
            data = BIT_FIFO_EN | BIT_AUX_IF_EN;
        if (write_reg(st.reg->user_ctrl, data)) return -1;
        if (write_reg(st.reg->int_enable, st.chip_cfg.int_enable ? BIT_DATA_RDY_EN : 0)) return -1;
        if (write_reg(st.reg->fifo_en, st.chip_cfg.fifo_enable)) return -1;
    }
    return 0;
}

// FIFO count from FIFO_COUNTH/L.
static int read_fifo_count(u16* count) {
    // Both bytes are fetched in one burst so that they belong to the same count.
    u8 tmp[2];
    if (read_regs(st.reg->fifo_count_h, 2, tmp)) return -1;
    *count = (u16)((tmp[0] << 8) | tmp[1]);
    return 0;
}

// Beyond half full: has it overflowed? Then the FIFO is restarted and 1 returned.
static int check_overflow(u16 count, int* overflow) {
    *overflow = 0;
    // Up to 512 of the 1024 bytes the status read is skipped, which saves a bus transfer on
    // ordinary calls. At 513 the overflow bit is checked.
    if (count <= (st.hw->max_fifo >> 1)) return 0;
    u8 tmp;
    if (read_regs(st.reg->int_status, 1, &tmp)) return -1;
    if (tmp & BIT_FIFO_OVERFLOW) {
        mpu_reset_fifo();
        *overflow = 1;
    }
    return 0;
}

// Pops one DMP packet of length bytes. The length must lie between 1 and 255: it goes to the bus
// as one byte and also divides the count. -1 means a failure or no whole packet yet; -2 means the
// FIFO overflowed and was restarted, so the old packets are gone.
int mpu_read_fifo_stream(u16 length, u8* data, u8* more) {
    u16 fifo_count;
    int overflow;
    if (!st.chip_cfg.dmp_on) return -1;
    if (!st.chip_cfg.sensors) return -1;

    if (read_fifo_count(&fifo_count)) return -1;
    if (fifo_count < length) {
        more[0] = 0;
        return -1;
    }
    if (check_overflow(fifo_count, &overflow)) return -1;
    if (overflow) return -2;

    if (read_regs(st.reg->fifo_r_w, (u8)length, data)) return -1;
    // Whole packets still waiting after this one: 84 bytes at a length of 28 give 3 - 1 = 2.
    more[0] = (u8)(fifo_count / length - 1);
    return 0;
}

int mpu_read_fifo(s16* gyro, s16* accel, u32* timestamp, u8* sensors, u8* more) {
    u8 data[MAX_PACKET_LENGTH];
    u8 packet_size = 0;
    u16 fifo_count;
    int overflow;
    u8 index = 0;

    if (st.chip_cfg.dmp_on) return -1;

    // Cleared early, so the exits below report that no sample was delivered.
    sensors[0] = 0;
    if (!st.chip_cfg.sensors) return -1;
    if (!st.chip_cfg.fifo_enable) return -1;

    // A gyro axis takes two bytes and the accelerometer six for its three axes together, so a
    // packet has between 2 and 12 bytes.
    if (st.chip_cfg.fifo_enable & INV_X_GYRO) packet_size += 2;
    if (st.chip_cfg.fifo_enable & INV_Y_GYRO) packet_size += 2;
    if (st.chip_cfg.fifo_enable & INV_Z_GYRO) packet_size += 2;
    if (st.chip_cfg.fifo_enable & INV_XYZ_ACCEL) packet_size += 6;
    // A mask of other sensors only makes packets of nothing: there is nothing to pop.
    if (!packet_size) return -1;

    if (read_fifo_count(&fifo_count)) return -1;
    // Not an error: the call succeeds with sensors[0] at 0, which is how a caller recognises that
    // nothing was ready.
    if (fifo_count < packet_size) return 0;
    if (check_overflow(fifo_count, &overflow)) return -1;
    if (overflow) return -2;

    myget_ms(timestamp);

    if (read_regs(st.reg->fifo_r_w, packet_size, data)) return -1;
    more[0] = (u8)(fifo_count / packet_size - 1);

    // The chip fills the FIFO in the order of its data registers, accelerometer before gyro, so
    // this block must stay first.
    if ((index != packet_size) && (st.chip_cfg.fifo_enable & INV_XYZ_ACCEL)) {
        accel[0] = be16(data + 0);
        accel[1] = be16(data + 2);
        accel[2] = be16(data + 4);
        sensors[0] |= INV_XYZ_ACCEL;
        index += 6;
    }
    // Axes that are not enabled leave no gap, so index tracks the position: gyro X sits at byte 6
    // behind accelerometer data and at byte 0 without it.
    if ((index != packet_size) && (st.chip_cfg.fifo_enable & INV_X_GYRO)) {
        gyro[0] = be16(data + index);
        sensors[0] |= INV_X_GYRO;
        index += 2;
    }
    if ((index != packet_size) && (st.chip_cfg.fifo_enable & INV_Y_GYRO)) {
        gyro[1] = be16(data + index);
        sensors[0] |= INV_Y_GYRO;
        index += 2;
    }
    if ((index != packet_size) && (st.chip_cfg.fifo_enable & INV_Z_GYRO)) {
        gyro[2] = be16(data + index);
        sensors[0] |= INV_Z_GYRO;
        index += 2;
    }
    return 0;
}

int mpu_get_int_status(s16* status) {
    u8 tmp[2];
    if (!st.chip_cfg.sensors) return -1;
    // Two neighbouring registers are read together: the DMP status lands in the high byte, the
    // ordinary interrupt status in the low byte.
    if (read_regs(st.reg->dmp_int_status, 2, tmp)) return -1;
    status[0] = be16(tmp);
    return 0;
}

// The three big-endian axes of a powered sensor's data registers.
static int read_axes(u8 sensor, u8 reg, s16* data, u32* timestamp) {
    u8 tmp[6];
    // One powered axis of the group is enough to pass. Axes in standby are still copied from their
    // registers.
    if (!(st.chip_cfg.sensors & sensor)) return -1;
    if (read_regs(reg, 6, tmp)) return -1;
    data[0] = be16(tmp + 0);
    data[1] = be16(tmp + 2);
    data[2] = be16(tmp + 4);
    if (timestamp) myget_ms(timestamp);
    return 0;
}

int mpu_get_gyro_reg(s16* data, u32* timestamp) {
    return read_axes(INV_XYZ_GYRO, st.reg->raw_gyro, data, timestamp);
}

int mpu_get_accel_reg(s16* data, u32* timestamp) {
    return read_axes(INV_XYZ_ACCEL, st.reg->raw_accel, data, timestamp);
}

int mpu_get_temperature(s32* data, u32* timestamp) {
    u8 tmp[2];
    if (!st.chip_cfg.sensors) return -1;
    if (read_regs(st.reg->temp, 2, tmp)) return -1;
    s16 raw = be16(tmp);
    if (timestamp) myget_ms(timestamp);
    // The result is in degrees Celsius with 16 fractional bits. A raw value of 0 gives 521 / 340 +
    // 35, about 36.53 degrees, times 65536.
    data[0] = (s32)((((float)raw - (float)st.hw->temp_offset) / (float)st.hw->temp_sens + 35.0f) *
                    65536.0f);
    return 0;
}

int mpu_reg_dump(void) {
    u8 data;
    for (u8 i = 0; i < st.hw->num_reg; i++) {
        // Reading these two has side effects: one pops a byte from the FIFO, the other reads DMP
        // memory. The values of the remaining registers are discarded, so the call just tells
        // whether they can be read.
        if (i == st.reg->fifo_r_w || i == st.reg->mem_r_w) continue;
        if (read_regs(i, 1, &data)) return -1;
    }
    return 0;
}

int mpu_read_reg(u8 r, u8* data) {
    if (r == st.reg->fifo_r_w || r == st.reg->mem_r_w) return -1;
    if (r >= st.hw->num_reg) return -1;
    // Passes the bus result on as it is, without the folding into -1 that read_regs does.
    return i2cRead(st.hw->addr, r, 1, data);
}

int mpu_set_accel_bias(const s32* accel_bias) {
    u8 data[6];
    s16 accel_hw[3];
    s16 got_accel[3];
    s16 fg[3];

    if (!accel_bias) return -1;
    // A zero bias would change nothing, so the registers are left alone and success is returned.
    if (!accel_bias[0] && !accel_bias[1] && !accel_bias[2]) return 0;

    if (read_regs(REG_FINE_GAIN_X, 3, data)) return -1;
    // Adding 8 modulo 16 turns the signed four-bit gain into a range from 0 to 15: 8 (meaning -8)
    // becomes 0, 0 becomes 8 and 7 becomes 15. The divisor below thus runs from 64 to 79.
    fg[0] = (s16)(((data[0] >> 4) + 8) & 0x0F);
    fg[1] = (s16)(((data[1] >> 4) + 8) & 0x0F);
    fg[2] = (s16)(((data[2] >> 4) + 8) & 0x0F);

    for (int i = 0; i < 3; i++) {
        // Doubled with 32-bit wrap-around, then divided truncating toward zero.
        s32 doubled = (s32)((u32)accel_bias[i] * 2u);
        // With a gain field of 0 the divisor is 72, so a bias of 3200 becomes 6400 / 72 = 88
        // register counts.
        accel_hw[i] = (s16)(doubled / (64 + fg[i]));
    }

    // The bias is added to what the registers already hold, factory trim included. Passing the
    // same bias twice therefore applies it twice.
    if (read_regs(st.reg->accel_offs, 6, data)) return -1;
    for (int i = 0; i < 3; i++) {
        got_accel[i] = be16(data + 2 * i);
        // Added as unsigned 16-bit values, so a sum out of range wraps instead of being undefined.
        u16 v = (u16)((u16)got_accel[i] + (u16)accel_hw[i]);
        data[2 * i] = (u8)(v >> 8);
        data[2 * i + 1] = (u8)(v & 0xFF);
    }
    if (write_regs(st.reg->accel_offs, 6, data)) return -1;
    return 0;
}

// ---- on-chip memory, program load, DMP switch ------------------------------------------------
int mpu_write_mem(u16 mem_addr, u16 length, const u8* data) {
    u8 tmp[2];
    if (!data) return -1;
    if (!st.chip_cfg.sensors) return -1;

    // High byte is the bank, low byte the offset within it: address 2742 is bank 10, offset 182.
    tmp[0] = (u8)(mem_addr >> 8);
    tmp[1] = (u8)(mem_addr & 0xFF);
    // A transfer may end at its bank's end but never cross it.
    if (tmp[1] + length > st.hw->bank_size) return -1;

    // Bank and offset are neighbours and go out in one burst. The data then passes through a
    // single register, behind which the chip advances the memory address itself.
    if (write_regs(st.reg->bank_sel, 2, tmp)) return -1;
    if (write_regs(st.reg->mem_r_w, (u8)length, data)) return -1;
    return 0;
}

int mpu_read_mem(u16 mem_addr, u16 length, u8* data) {
    u8 tmp[2];
    if (!data) return -1;
    if (!st.chip_cfg.sensors) return -1;

    tmp[0] = (u8)(mem_addr >> 8);
    tmp[1] = (u8)(mem_addr & 0xFF);
    if (tmp[1] + length > st.hw->bank_size) return -1;

    // The address has to be set again even right after a write to the same place, because that
    // write moved it on.
    if (write_regs(st.reg->bank_sel, 2, tmp)) return -1;
    if (read_regs(st.reg->mem_r_w, (u8)length, data)) return -1;
    return 0;
}

int mpu_load_firmware(u16 length, const u8* firmware, u16 start_addr, u16 sample_rate) {
    u8 cur[LOAD_CHUNK];
    u8 tmp[2];

    if (st.chip_cfg.dmp_loaded) return -1;  // loaded at most once per run
    if (!firmware) return -1;

    for (u16 ii = 0; ii < length; ii += LOAD_CHUNK) {
        // The last chunk may be shorter: a length of 40 is sent as 16, 16 and 8.
        u16 this_write = (u16)(length - ii);
        if (this_write > LOAD_CHUNK) this_write = LOAD_CHUNK;
        if (mpu_write_mem(ii, this_write, firmware + ii)) return -1;
        if (mpu_read_mem(ii, this_write, cur)) return -1;
        // -2 tells a program that did not read back as written apart from the -1 of a bus or
        // argument failure. In both cases dmp_loaded stays 0, so loading can be tried again.
        if (memcmp(firmware + ii, cur, this_write)) return -2;
    }

    tmp[0] = (u8)(start_addr >> 8);
    tmp[1] = (u8)(start_addr & 0xFF);
    // The start address is set once the whole program has been verified.
    if (write_regs(st.reg->prgm_start_h, 2, tmp)) return -1;

    st.chip_cfg.dmp_loaded = 1;
    st.chip_cfg.dmp_sample_rate = sample_rate;
    return 0;
}

int mpu_set_dmp_state(u8 enable) {
    u8 tmp;
    if (st.chip_cfg.dmp_on == enable) return 0;

    if (enable) {
        if (!st.chip_cfg.dmp_loaded) return -1;
        // Runs while dmp_on is still 0, so it turns off the data-ready interrupt and clears the
        // cached value.
        set_int_enable(0);
        mpu_set_bypass(0);
        // Has to come before dmp_on is set, since mpu_set_sample_rate refuses afterwards.
        mpu_set_sample_rate(st.chip_cfg.dmp_sample_rate);
        // The DMP, not the sensors' own enables, fills the FIFO from now on.
        tmp = 0;
        write_reg(REG_FIFO_EN, tmp);
        // From here on the two calls below take their DMP branches: the first selects the DMP
        // interrupt, the second actually starts the DMP and arms that interrupt.
        st.chip_cfg.dmp_on = 1;
        set_int_enable(1);
        mpu_reset_fifo();
    } else {
        // Leaves the cached interrupt value at 0, so the reset below does not arm the data-ready
        // interrupt. It stays off until mpu_configure_fifo or another caller enables it.
        set_int_enable(0);
        tmp = st.chip_cfg.fifo_enable;
        write_reg(REG_FIFO_EN, tmp);
        st.chip_cfg.dmp_on = 0;
        mpu_reset_fifo();
    }
    return 0;
}

int mpu_get_dmp_state(u8* enabled) {
    enabled[0] = st.chip_cfg.dmp_on;
    return 0;
}

// ---- low-power motion interrupt ---------------------------------------------------------------
int mpu_lp_motion_interrupt(u16 thresh, u8 time, u8 lpa_freq) {
    u8 data[2];

    if (lpa_freq) {
        u8 thresh_hw;
        // The threshold register counts in steps of 32 mg: 100 becomes 3, and 8160 / 32 = 255 is
        // the largest value that fits. A zero is raised to 1.
        if (thresh > 8160)
            thresh_hw = 255;
        else if (thresh < 32)
            thresh_hw = 1;
        else
            thresh_hw = (u8)(thresh >> 5);
        if (!time) time = 1;
        // Checked before anything is saved or written, so a bad rate leaves the chip as it was.
        if (lpa_freq > 40) return -1;

        // Saved on first entry alone. A second call while the mode is active would otherwise
        // replace the caller's settings with those of the low-power mode.
        if (!st.chip_cfg.int_motion_only) {
            // Keep what is in force now, to bring it back on leaving.
            if (st.chip_cfg.dmp_on) {
                // The DMP goes off before the getters run, because mpu_get_sample_rate fails while
                // it is on.
                mpu_set_dmp_state(0);
                st.chip_cfg.cache.dmp_on = 1;
            } else {
                st.chip_cfg.cache.dmp_on = 0;
            }
            mpu_get_gyro_fsr(&st.chip_cfg.cache.gyro_fsr);
            mpu_get_accel_fsr(&st.chip_cfg.cache.accel_fsr);
            mpu_get_lpf(&st.chip_cfg.cache.lpf);
            mpu_get_sample_rate(&st.chip_cfg.cache.sample_rate);
            st.chip_cfg.cache.sensors_on = st.chip_cfg.sensors;
            mpu_get_fifo_config(&st.chip_cfg.cache.fifo_sensors);
        }

        set_int_enable(0);
        mpu_lp_accel_mode(0);

        if (write_reg(st.reg->lpf, INV_FILTER_256HZ_NOLPF2)) return -1;
        // From this point a failed write jumps to the restore code, so the chip is not left half
        // configured.
        if (write_reg(st.reg->int_enable, BIT_MOT_INT_EN)) goto lp_int_restore;

        data[0] = thresh_hw;
        data[1] = time;
        if (write_regs(st.reg->motion_thr, 2, data)) goto lp_int_restore;

        // The high-pass filter gets time to settle on the present acceleration before the next
        // write makes it hold that value. Motion is then judged as the difference from it, so
        // gravity does not trigger the interrupt.
        delay_ms(5);
        if (write_reg(st.reg->accel_cfg, (u8)((st.chip_cfg.accel_fsr << 3) | BITS_HPF)))
            goto lp_int_restore;

        u8 wake_code;
        u16 lpf;
        lp_accel_rate(lpa_freq, &wake_code, &lpf);
        data[0] = BIT_LPA_CYCLE;
        data[1] = (u8)((wake_code << 6) | BIT_STBY_XYZG);
        if (write_regs(st.reg->pwr_mgmt_1, 2, data)) goto lp_int_restore;

        // Set last, once the whole mode is in place.
        st.chip_cfg.int_motion_only = 1;
        return 0;
    } else {
        const motion_int_cache_s& c = st.chip_cfg.cache;
        // Nothing saved since start-up: nothing to bring back.
        if (!c.gyro_fsr && !c.accel_fsr && !c.lpf && !c.sample_rate && !c.sensors_on &&
            !c.fifo_sensors && !c.dmp_on)
            return -1;
    }

lp_int_restore:
    // Reached on leaving the mode and after a failed entry. The registers were written past the
    // cache, so the cached codes are invalidated to force real writes.
    st.chip_cfg.gyro_fsr = 0xFF;
    st.chip_cfg.accel_fsr = 0xFF;
    st.chip_cfg.lpf = 0xFF;
    st.chip_cfg.sample_rate = 0xFFFF;
    st.chip_cfg.sensors = 0xFF;
    st.chip_cfg.fifo_enable = 0xFF;
    st.chip_cfg.clk_src = INV_CLK_PLL;
    // Sensors come first, ending low-power cycling and waking what was on before.
    mpu_set_sensors(st.chip_cfg.cache.sensors_on);
    mpu_set_gyro_fsr(st.chip_cfg.cache.gyro_fsr);
    mpu_set_accel_fsr(st.chip_cfg.cache.accel_fsr);
    mpu_set_lpf(st.chip_cfg.cache.lpf);
    mpu_set_sample_rate(st.chip_cfg.cache.sample_rate);
    mpu_configure_fifo(st.chip_cfg.cache.fifo_sensors);
    // The DMP comes last: with it running, the rate could not be set and mpu_configure_fifo would
    // do nothing.
    if (st.chip_cfg.cache.dmp_on) mpu_set_dmp_state(1);
    st.chip_cfg.int_motion_only = 0;
    return 0;
}

// ---- self-test and bias measurement -----------------------------------------------------------
static float absf(float v) {
    return v < 0.0f ? -v : v;
}

// |a - b| / 65536: a bias difference in whole units.
static float shift_of(s32 a, s32 b) {
    // Widened to 64 bits because the difference of two 32-bit values may not fit in 32. Biases of
    // 131072 and 65536 are 1.0 apart.
    int64_t d = (int64_t)a - (int64_t)b;
    if (d < 0) d = -d;
    return (float)d / 65536.f;
}

// Expected accel self-test response per axis in g, from the factory trim codes.
static int get_accel_prod_shift(float* st_shift) {
    u8 tmp[4];
    u8 shift_code[3];
    // Bits 0 to 2 stand for X, Y and Z, so 0x07 reports a failure on all three axes when the codes
    // cannot be read.
    if (read_regs(REG_SELF_TEST_X, 4, tmp)) return 0x07;

    // The five-bit code is split: its upper three bits sit at the top of the axis register, the
    // lower two in the shared fourth register. For X, 0xA0 and 0x20 give 0x14 | 0x02 = 22.
    shift_code[0] = (u8)(((tmp[0] & 0xE0) >> 3) | ((tmp[3] & 0x30) >> 4));
    shift_code[1] = (u8)(((tmp[1] & 0xE0) >> 3) | ((tmp[3] & 0x0C) >> 2));
    shift_code[2] = (u8)(((tmp[2] & 0xE0) >> 3) | (tmp[3] & 0x03));
    for (int ii = 0; ii < 3; ii++) {
        // Code 0 means no factory trim. The zero response makes accel_self_test fall back to
        // absolute limits.
        if (!shift_code[ii]) {
            st_shift[ii] = 0.f;
            continue;
        }
        // Code 1 stands for 0.34 g and further steps add 3.4 percent, so code 3 gives 0.34 * 1.034
        // * 1.034, about 0.364 g.
        st_shift[ii] = 0.34f;
        while (--shift_code[ii]) st_shift[ii] *= 1.034f;
    }
    return 0;
}

static int accel_self_test(const s32* bias_regular, const s32* bias_st) {
    int result = 0;
    float st_shift[3];
    if (get_accel_prod_shift(st_shift)) return 0x07;

    for (int jj = 0; jj < 3; jj++) {
        float st_shift_cust = shift_of(bias_regular[jj], bias_st[jj]);
        if (st_shift[jj]) {
            // Relative deviation from the factory response: 0.40 g measured against 0.34 g
            // expected is 0.18, over the 0.14 limit, and sets that axis's bit. A result of 0 means
            // the three axes passed.
            float st_shift_var = st_shift_cust / st_shift[jj] - 1.f;
            if (absf(st_shift_var) > st.test->max_accel_var) result |= 1 << jj;
        } else if ((st_shift_cust < st.test->min_g) || (st_shift_cust > st.test->max_g)) {
            result |= 1 << jj;
        }
    }
    return result;
}

static int gyro_self_test(const s32* bias_regular, const s32* bias_st) {
    int result = 0;
    u8 tmp[3];
    if (read_regs(REG_SELF_TEST_X, 3, tmp)) return 0x07;
    // The low five bits hold the gyro trim code; the three above them belong to the accelerometer.
    tmp[0] &= 0x1F;
    tmp[1] &= 0x1F;
    tmp[2] &= 0x1F;

    for (int jj = 0; jj < 3; jj++) {
        float st_shift_cust = shift_of(bias_regular[jj], bias_st[jj]);
        if (tmp[jj]) {
            // Code 1 expects 3275 / 131 = 25 dps, and further steps add 4.6 percent. An axis
            // without a code is judged by the 10 to 105 dps window instead.
            float st_shift = 3275.f / st.test->gyro_sens;
            while (--tmp[jj]) st_shift *= 1.046f;
            float st_shift_var = st_shift_cust / st_shift - 1.f;
            if (absf(st_shift_var) > st.test->max_gyro_var) result |= 1 << jj;
        } else if ((st_shift_cust < st.test->min_dps) || (st_shift_cust > st.test->max_dps)) {
            result |= 1 << jj;
        }
    }
    return result;
}

// One measurement at 1 kHz over the FIFO: the average of every packet, in units with 16
// fractional bits; with hw_test the self-test actuation is on.
static int get_st_biases(s32* gyro, s32* accel, u8 hw_test) {
    u8 data[MAX_PACKET_LENGTH];

    // Clock from the gyro PLL, and zero in the neighbouring standby register so that the six axes
    // are powered.
    data[0] = 0x01;
    data[1] = 0;
    if (write_regs(st.reg->pwr_mgmt_1, 2, data)) return -1;
    delay_ms(200);
    if (write_reg(st.reg->int_enable, 0)) return -1;
    if (write_reg(st.reg->fifo_en, 0)) return -1;
    if (write_reg(st.reg->pwr_mgmt_1, 0)) return -1;
    if (write_reg(st.reg->i2c_mst, 0)) return -1;
    if (write_reg(st.reg->user_ctrl, 0)) return -1;
    if (write_reg(st.reg->user_ctrl, BIT_FIFO_RST | BIT_DMP_RST)) return -1;
    delay_ms(15);
    if (write_reg(st.reg->lpf, st.test->reg_lpf)) return -1;
    if (write_reg(st.reg->rate_div, st.test->reg_rate_div)) return -1;
    // 0xE0 switches on the self-test actuation of the three axes. The extra wait after these
    // writes lets the deflection build up before samples are taken.
    if (write_reg(st.reg->gyro_cfg, (u8)(st.test->reg_gyro_fsr | (hw_test ? 0xE0 : 0)))) return -1;
    if (write_reg(st.reg->accel_cfg, (u8)(st.test->reg_accel_fsr | (hw_test ? 0xE0 : 0))))
        return -1;
    if (hw_test) delay_ms(200);

    // Let the FIFO fill for a while.
    if (write_reg(st.reg->user_ctrl, BIT_FIFO_EN)) return -1;
    if (write_reg(st.reg->fifo_en, INV_XYZ_GYRO | INV_XYZ_ACCEL)) return -1;
    delay_ms(st.test->wait_ms);
    // Filling stops before the count is read, so the count matches what is read out.
    if (write_reg(st.reg->fifo_en, 0)) return -1;

    u16 fifo_count;
    if (read_fifo_count(&fifo_count)) return -1;
    // 50 ms at 1 kHz leaves about 50 packets of 12 bytes, or 600 bytes. That stays below the
    // FIFO's 1024, and even a full FIFO holds 85 packets, which fits in a byte.
    u8 packet_count = (u8)(fifo_count / MAX_PACKET_LENGTH);
    // No whole packet: nothing to average (the caller tries again).
    if (!packet_count) return -1;

    gyro[0] = gyro[1] = gyro[2] = 0;
    accel[0] = accel[1] = accel[2] = 0;
    for (u8 ii = 0; ii < packet_count; ii++) {
        if (read_regs(st.reg->fifo_r_w, MAX_PACKET_LENGTH, data)) return -1;
        accel[0] += be16(data + 0);
        accel[1] += be16(data + 2);
        accel[2] += be16(data + 4);
        gyro[0] += be16(data + 6);
        gyro[1] += be16(data + 8);
        gyro[2] += be16(data + 10);
    }

    for (int i = 0; i < 3; i++) {
        // Multiplied in 64 bits because the sum times 65536 exceeds 32. A gyro sum of 6550 over 50
        // packets gives 6550 * 65536 / 131 / 50 = 65536, which is 1 dps.
        gyro[i] = (s32)((int64_t)gyro[i] * 65536 / (int64_t)st.test->gyro_sens / packet_count);
        accel[i] = (s32)((int64_t)accel[i] * 65536 / (int64_t)st.test->accel_sens / packet_count);
    }
    // Take gravity off Z, whichever way up the chip lies.
    if (accel[2] > 0L)
        accel[2] -= 65536L;
    else
        accel[2] += 65536L;
    return 0;
}

// Measures without and then with actuation and compares the two. Bit 0 of the result means the
// gyro passed and bit 1 the accelerometer, so 3 is a full pass and 0 also covers a measurement
// that could not be made. The caller's arrays receive the biases from the run without actuation.
int mpu_run_self_test(s32* gyro, s32* accel) {
    const u8 tries = 2;
    s32 gyro_st[3], accel_st[3];
    u8 ii;
    int result = 0;
    u16 gyro_fsr = 0, lpf = 0, sample_rate = 0;
    u8 accel_fsr = 0, fifo_sensors = 0, sensors_on;
    u8 dmp_was_on = st.chip_cfg.dmp_on;

    // Has to be off before the settings are read, since mpu_get_sample_rate refuses otherwise, and
    // the measurement drives the FIFO directly.
    if (dmp_was_on) mpu_set_dmp_state(0);

    mpu_get_gyro_fsr(&gyro_fsr);
    mpu_get_accel_fsr(&accel_fsr);
    mpu_get_lpf(&lpf);
    mpu_get_sample_rate(&sample_rate);
    sensors_on = st.chip_cfg.sensors;
    mpu_get_fifo_config(&fifo_sensors);

    for (ii = 0; ii < tries; ii++)
        if (!get_st_biases(gyro, accel, 0)) break;
    if (ii < tries) {
        // Tried only if the first measurement succeeded, as there would be nothing to compare
        // with.
        for (ii = 0; ii < tries; ii++)
            if (!get_st_biases(gyro_st, accel_st, 1)) break;
        if (ii < tries) {
            int accel_result = accel_self_test(accel, accel_st);
            int gyro_result = gyro_self_test(gyro, gyro_st);
            if (!gyro_result) result |= 0x01;
            if (!accel_result) result |= 0x02;
        }
    }

    // Put the caller's configuration back, every register written again.
    st.chip_cfg.gyro_fsr = 0xFF;
    // get_st_biases writes the registers past the cache, so the old codes would make the setters
    // skip writes that are needed.
    st.chip_cfg.accel_fsr = 0xFF;
    st.chip_cfg.lpf = 0xFF;
    st.chip_cfg.sample_rate = 0xFFFF;
    st.chip_cfg.sensors = 0xFF;
    st.chip_cfg.fifo_enable = 0xFF;
    st.chip_cfg.clk_src = INV_CLK_PLL;
    mpu_set_gyro_fsr(gyro_fsr);
    mpu_set_accel_fsr(accel_fsr);
    mpu_set_lpf(lpf);
    mpu_set_sample_rate(sample_rate);
    // Follows the setters because sensors_on may be 0, after which they would refuse. The FIFO
    // setup comes later still, as it checks its mask against the powered sensors.
    mpu_set_sensors(sensors_on);
    mpu_configure_fifo(fifo_sensors);

    if (dmp_was_on) mpu_set_dmp_state(1);
    return result;
}
