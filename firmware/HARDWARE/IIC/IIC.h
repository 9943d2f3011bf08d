// Software two-wire bus to the motion sensor: PB8 = SCL, PB9 = SDA, both driven push-pull.
// The primitives return 1 for success; the register transfers i2cWrite/i2cRead return 0.
#ifndef VARDO_IIC_H
#define VARDO_IIC_H

#include "SYSTEM/sys/sys.h"

// SDA direction: PB9's nibble (bits 7..4) of port B's CRH. As an input the output latch
// selects the internal pull: 1 = pull-up, 0 = pull-down.
#define SDA_IN()                   \
    do {                           \
        GPIOB->CRH &= 0xFFFFFF0Fu; \
        GPIOB->CRH |= (u32)8 << 4; \
    } while (0)
#define SDA_OUT()                  \
    do {                           \
        GPIOB->CRH &= 0xFFFFFF0Fu; \
        GPIOB->CRH |= (u32)3 << 4; \
    } while (0)

#define IIC_SCL PBout(8)
#define IIC_SDA PBout(9)
#define READ_SDA PBin(9)

void IIC_Init(void);
int IIC_Start(void);
void IIC_Stop(void);
int IIC_Wait_Ack(void);
void IIC_Ack(void);
void IIC_NAck(void);
void IIC_Send_Byte(u8 txd);
u8 IIC_Read_Byte(unsigned char ack);

// Register transfers with a 7-bit device address: 0 = done, 1 = failed.
int i2cWrite(u8 addr, u8 reg, u8 len, const u8* data);
int i2cRead(u8 addr, u8 reg, u8 len, u8* buf);

// Register transfers with an 8-bit write address; they check nothing and return fixed values.
u8 I2C_ReadOneByte(u8 I2C_Addr, u8 addr);
u8 IICreadBytes(u8 dev, u8 reg, u8 length, u8* data);
u8 IICwriteBytes(u8 dev, u8 reg, u8 length, const u8* data);
u8 IICreadByte(u8 dev, u8 reg, u8* data);
u8 IICwriteByte(u8 dev, u8 reg, u8 data);
u8 IICwriteBits(u8 dev, u8 reg, u8 bitStart, u8 length, u8 data);
u8 IICwriteBit(u8 dev, u8 reg, u8 bitNum, u8 data);

#endif
