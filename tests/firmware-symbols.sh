#!/usr/bin/env bash
# The firmware object of the PC build reaches the outside only through the board model
# (register reads and writes, core instructions, the entry and exit of its functions that
# the time charging follows, the microsecond delay it may do whole), its console output and
# the C library
# functions the firmware is allowed. Anything else it calls is a way around the board.
set -euo pipefail
obj=$1
allowed='^(vardo_io_read|vardo_io_write|vardo_io_window|vardo_core_op|__cyg_profile_func_enter|__cyg_profile_func_exit|__wrap__Z8delay_usj|__wrap__Z7i2cReadhhhPh|__wrap__Z8i2cWritehhhPKh|vardo_fw_printf|vardo_fw_puts|vardo_fw_putchar|vardo_double_[a-z_]+|asin|atan2|memcmp|memcpy|memset|memmove|stdout|__asan_.*|__ubsan_.*|_GLOBAL_OFFSET_TABLE_|__gxx_personality_v0|_Unwind_Resume)$'
others=$(nm -u "$obj" | awk '{print $2}' | grep -Ev "$allowed" || true)
if [ -n "$others" ]; then
  echo "the firmware calls outside the board model:"
  echo "$others"
  exit 1
fi
echo "firmware object: only board-model, console and allowed C library symbols"
