// Serial console on USART1 (PA9 transmit), polled. printf reaches it through fputc.
#ifndef VARDO_USART_H
#define VARDO_USART_H

#include <stdio.h>

#include "SYSTEM/sys/sys.h"

void uart_init(u32 pclk2, u32 bound);  // pclk2 in MHz, bound in baud
void usart1_send(u8 data);
void _sys_exit(int x);

#endif
