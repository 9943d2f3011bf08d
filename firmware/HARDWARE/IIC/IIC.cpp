#include "HARDWARE/IIC/IIC.h"

#include "SYSTEM/delay/delay.h"

void IIC_Init(void) {
    RCC->APB2ENR |= RCC_APB2ENR_IOPBEN;
    GPIOB->CRH &= 0xFFFFFF00u;
    GPIOB->CRH |= 0x33u;  // PB8, PB9: push-pull outputs, 50 MHz
}

// Also serves as the repeated start: SCL is low then, so raising SDA first makes no stop.
int IIC_Start(void) {
    SDA_OUT();
    IIC_SDA = 1;
    if (!READ_SDA) return 0;  // someone holds SDA low: the bus is not free
    IIC_SCL = 1;
    delay_us(1);
    IIC_SDA = 0;
    if (READ_SDA) return 0;
    delay_us(1);
    IIC_SCL = 0;
    return 1;
}

void IIC_Stop(void) {
    SDA_OUT();
    IIC_SCL = 0;
    IIC_SDA = 0;
    delay_us(1);
    IIC_SCL = 1;
    IIC_SDA = 1;
    delay_us(1);
}

// Clocks the acknowledge bit of a byte the master sent. The device may answer up to the
// 51st sample; without an answer the bus gets a stop.
int IIC_Wait_Ack(void) {
    u8 errors = 0;
    SDA_IN();
    IIC_SDA = 1;  // pull-up
    delay_us(1);
    IIC_SCL = 1;
    delay_us(1);
    while (READ_SDA) {
        errors++;
        if (errors > 50) {
            IIC_Stop();
            return 0;
        }
        delay_us(1);
    }
    IIC_SCL = 0;
    return 1;
}

static void answer(u8 level) {
    IIC_SCL = 0;
    SDA_OUT();
    IIC_SDA = level;
    delay_us(1);
    IIC_SCL = 1;
    delay_us(1);
    IIC_SCL = 0;
}

void IIC_Ack(void) {
    answer(0);
}

void IIC_NAck(void) {
    answer(1);
}

void IIC_Send_Byte(u8 txd) {
    SDA_OUT();
    IIC_SCL = 0;
    for (u8 t = 0; t < 8; t++) {
        IIC_SDA = (txd & 0x80) >> 7;
        txd = (u8)(txd << 1);
        delay_us(1);
        IIC_SCL = 1;
        delay_us(1);
        IIC_SCL = 0;
        delay_us(1);
    }
}

// The latch is left as it is: the pull selected is whatever the previous step left there.
u8 IIC_Read_Byte(unsigned char ack) {
    u8 receive = 0;
    SDA_IN();
    for (u8 i = 0; i < 8; i++) {
        IIC_SCL = 0;
        delay_us(2);
        IIC_SCL = 1;
        receive = (u8)(receive << 1);
        if (READ_SDA) receive++;
        delay_us(2);
    }
    if (ack)
        IIC_Ack();
    else
        IIC_NAck();
    return receive;
}

// Every acknowledge the device owes is checked. Once the address is accepted the frame goes
// on to its usual end whatever the device answers, and a refusal only changes the result.
// Start, write address and register number: -1 when the transfer cannot go on (no start,
// address refused; a stop has then been sent where one is due), else whether the device
// acknowledged the register number.
static int open_register(u8 addr, u8 reg) {
    if (!IIC_Start()) return -1;
    IIC_Send_Byte((u8)(addr << 1));
    if (!IIC_Wait_Ack()) {
        IIC_Stop();
        return -1;
    }
    IIC_Send_Byte(reg);
    return IIC_Wait_Ack();
}

int i2cWrite(u8 addr, u8 reg, u8 len, const u8* data) {
    int acked = open_register(addr, reg);
    if (acked < 0) return 1;
    int failed = !acked;
    for (u8 i = 0; i < len; i++) {
        IIC_Send_Byte(data[i]);
        if (!IIC_Wait_Ack()) {
            IIC_Stop();
            return 1;
        }
    }
    IIC_Stop();
    return failed;
}

// On failure buf is left untouched: bytes clocked in after a refusal are not the register's.
int i2cRead(u8 addr, u8 reg, u8 len, u8* buf) {
    int ok = open_register(addr, reg);
    if (ok < 0) return 1;
    ok &= IIC_Start();
    IIC_Send_Byte((u8)((addr << 1) + 1));
    ok &= IIC_Wait_Ack();
    while (len) {
        u8 b = IIC_Read_Byte(len == 1 ? 0 : 1);
        if (ok) *buf++ = b;
        len--;
    }
    IIC_Stop();
    return ok ? 0 : 1;
}

// Start, write address, register, repeated start, read address; nothing is checked.
static void read_header(u8 dev, u8 reg) {
    IIC_Start();
    IIC_Send_Byte(dev);
    IIC_Wait_Ack();
    IIC_Send_Byte(reg);
    IIC_Wait_Ack();
    IIC_Start();
    IIC_Send_Byte((u8)(dev + 1));
    IIC_Wait_Ack();
}

u8 I2C_ReadOneByte(u8 I2C_Addr, u8 addr) {
    read_header(I2C_Addr, addr);
    u8 value = IIC_Read_Byte(0);
    IIC_Stop();
    return value;
}

u8 IICreadBytes(u8 dev, u8 reg, u8 length, u8* data) {
    read_header(dev, reg);
    u8 count;
    for (count = 0; count < length; count++) {
        data[count] = IIC_Read_Byte(count != length - 1 ? 1 : 0);
    }
    IIC_Stop();
    return count;
}

u8 IICwriteBytes(u8 dev, u8 reg, u8 length, const u8* data) {
    IIC_Start();
    IIC_Send_Byte(dev);
    IIC_Wait_Ack();
    IIC_Send_Byte(reg);
    IIC_Wait_Ack();
    for (u8 count = 0; count < length; count++) {
        IIC_Send_Byte(data[count]);
        IIC_Wait_Ack();
    }
    IIC_Stop();
    return 1;
}

u8 IICreadByte(u8 dev, u8 reg, u8* data) {
    *data = I2C_ReadOneByte(dev, reg);
    return 1;
}

u8 IICwriteByte(u8 dev, u8 reg, u8 data) {
    return IICwriteBytes(dev, reg, 1, &data);
}

// Replaces the field of `length` bits whose highest bit is bitStart; other bits are kept.
u8 IICwriteBits(u8 dev, u8 reg, u8 bitStart, u8 length, u8 data) {
    u8 b;
    IICreadByte(dev, reg, &b);
    u8 mask = (u8)((0xFF << (bitStart + 1)) | (0xFF >> ((8 - bitStart) + length - 1)));
    u8 field = (u8)((u8)(data << (8 - length)) >> (7 - bitStart));
    b = (u8)((b & mask) | field);
    return IICwriteByte(dev, reg, b);
}

u8 IICwriteBit(u8 dev, u8 reg, u8 bitNum, u8 data) {
    u8 b;
    IICreadByte(dev, reg, &b);
    if (data)
        b = (u8)(b | (1 << bitNum));
    else
        b = (u8)(b & ~(1 << bitNum));
    return IICwriteByte(dev, reg, b);
}
