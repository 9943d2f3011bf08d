# Cross toolchain for the STM32F103C8 image: Debian's arm-none-eabi GCC with newlib.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR arm)

find_program(VARDO_ARM_GCC arm-none-eabi-gcc)
find_program(VARDO_ARM_GXX arm-none-eabi-g++)
if(NOT VARDO_ARM_GCC OR NOT VARDO_ARM_GXX)
  # One plain message instead of CMake's failed compiler probe.
  message(FATAL_ERROR
    "The firmware image needs the ARM cross compiler (arm-none-eabi-gcc), which is not "
    "installed. Install the Debian packages gcc-arm-none-eabi, binutils-arm-none-eabi, "
    "libnewlib-arm-none-eabi and libstdc++-arm-none-eabi-newlib (scripts/install-deps "
    "does it), then configure again.")
endif()

get_filename_component(VARDO_ARM_BIN ${VARDO_ARM_GCC} DIRECTORY)
set(CMAKE_C_COMPILER ${VARDO_ARM_GCC})
set(CMAKE_CXX_COMPILER ${VARDO_ARM_GXX})
set(CMAKE_ASM_COMPILER ${VARDO_ARM_GCC})
set(CMAKE_OBJCOPY ${VARDO_ARM_BIN}/arm-none-eabi-objcopy CACHE FILEPATH "")
set(CMAKE_OBJDUMP ${VARDO_ARM_BIN}/arm-none-eabi-objdump CACHE FILEPATH "")
set(CMAKE_SIZE ${VARDO_ARM_BIN}/arm-none-eabi-size CACHE FILEPATH "")

# The compiler checks cannot link a program before the image has its start-up code.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(CMAKE_C_FLAGS_INIT "-mcpu=cortex-m3 -mthumb")
set(CMAKE_CXX_FLAGS_INIT "-mcpu=cortex-m3 -mthumb")
set(CMAKE_ASM_FLAGS_INIT "-mcpu=cortex-m3 -mthumb")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
