#include "SYSTEM/usart/usart.h"

#include "USER/main.h"

// The C library's character sink: printf hands every character here. The stream is the
// library's own stdout and is ignored; the firmware defines no stream type of its own
// (a __FILE here would clash with the C library's). Flag_Show picks the port: 0 = USART3,
// which is never set up, anything else = USART1. Waits for the previous character to
// finish, then writes.
int fputc(int ch, FILE* f) {
    (void)f;
    if (Flag_Show == 0) {
        while ((USART3->SR & 0x40) == 0) {
        }
        USART3->DR = (u8)ch;
    } else {
        while ((USART1->SR & 0x40) == 0) {
        }
        USART1->DR = (u8)ch;
    }
    return ch;
}

// Called by the run-time library only if main returns, which it never does.
void _sys_exit(int x) {
    (void)x;
}

// Writes first, then waits for the character to leave.
void usart1_send(u8 data) {
    USART1->DR = data;
    while ((USART1->SR & 0x40) == 0) {
    }
}

// USART1 at `bound` baud from a port clock of pclk2 MHz: 8N1, transmitter and receiver on,
// no interrupts. PA9 alternate-function push-pull, PA10 input with pull.
void uart_init(u32 pclk2, u32 bound) {
    float temp;
    u16 mantissa;
    u16 fraction;
    temp = (float)(pclk2 * 1000000) / (float)(bound * 16);
    mantissa = (u16)chip_f2u(temp);
    fraction = (u16)chip_f2u((temp - mantissa) * 16);
    mantissa = (u16)(mantissa << 4);
    mantissa = (u16)(mantissa + fraction);
    RCC->APB2ENR |= 1u << 2;   // port A clock
    RCC->APB2ENR |= 1u << 14;  // USART1 clock
    GPIOA->CRH &= 0xFFFFF00F;
    GPIOA->CRH |= 0x000008B0;   // PA10 input with pull, PA9 AF push-pull 50 MHz
    RCC->APB2RSTR |= 1u << 14;  // USART1 through reset
    RCC->APB2RSTR &= ~(1u << 14);
    USART1->BRR = mantissa;
    USART1->CR1 |= 0x200C;  // UE, TE, RE
}
