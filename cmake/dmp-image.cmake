# The DMP program image the firmware loads into the motion sensor.
#
# By default it is Vardo's stand-in (firmware/BALANCE/DMP/dmp_image.cpp), which only the
# simulated sensor runs: on a real MPU-6050 it does nothing useful. For a real board give the
# sensor maker's 3062-byte DMP image:
#   cmake --preset arm -DVARDO_DMP_IMAGE=path/to/image.bin     (or make firmware DMP_IMAGE=...)
# The file is checked (size, the continuous-interrupt pattern at CFG_FIFO_ON_EVENT, the gyro
# scale factor at D_0_104) and embedded in place of the stand-in. An empty value goes back to
# the stand-in.
#
# Also a script: cmake -DVARDO_DMP_IMAGE=path -P cmake/dmp-image.cmake checks a file only.

# Fails with a message naming what is wrong with the image file at `path`.
function(vardo_dmp_image_check path)
  set(what "VARDO_DMP_IMAGE (${path})")
  set(hint "Give the sensor maker's MPU-6050 DMP image as a raw 3062-byte binary file, or an empty VARDO_DMP_IMAGE for Vardo's stand-in (simulation only).")
  if(NOT EXISTS "${path}" OR IS_DIRECTORY "${path}")
    message(FATAL_ERROR "${what}: no such file. ${hint}")
  endif()
  file(SIZE "${path}" size)
  if(NOT size EQUAL 3062)
    message(FATAL_ERROR "${what}: the file is ${size} bytes long; a DMP image is exactly 3062 bytes. ${hint}")
  endif()
  file(READ "${path}" hex HEX)
  # CFG_FIFO_ON_EVENT (2690): the 11-byte continuous-interrupt pattern the firmware runs on.
  string(SUBSTRING "${hex}" 5380 22 continuous)
  if(NOT continuous STREQUAL "d8b1b9f38ba391b609b4d9")
    message(FATAL_ERROR "${what}: bytes 2690-2700 (CFG_FIFO_ON_EVENT) are ${continuous}, not the continuous-interrupt pattern d8b1b9f38ba391b609b4d9: not the DMP image this firmware is written for. ${hint}")
  endif()
  # D_0_104 (104): the gyro integration scale factor.
  string(SUBSTRING "${hex}" 208 8 scale)
  if(NOT scale STREQUAL "02cae309")
    message(FATAL_ERROR "${what}: bytes 104-107 (D_0_104) are ${scale}, not the gyro scale factor 02cae309: not the DMP image this firmware is written for. ${hint}")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  if(NOT VARDO_DMP_IMAGE)
    message(FATAL_ERROR "usage: cmake -DVARDO_DMP_IMAGE=path -P cmake/dmp-image.cmake")
  endif()
  get_filename_component(VARDO_DMP_IMAGE "${VARDO_DMP_IMAGE}" ABSOLUTE)  # from the working directory
  vardo_dmp_image_check("${VARDO_DMP_IMAGE}")
  message(STATUS "${VARDO_DMP_IMAGE}: a DMP image this firmware can load")
  return()
endif()

set(VARDO_DMP_IMAGE "" CACHE FILEPATH
    "The sensor maker's 3062-byte DMP image to embed instead of the stand-in (for a real board)")
if(VARDO_DMP_IMAGE)
  vardo_dmp_image_check("${VARDO_DMP_IMAGE}")
  # A changed file configures again (and is checked again).
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${VARDO_DMP_IMAGE}")
  file(READ "${VARDO_DMP_IMAGE}" hex HEX)
  set(bytes "")
  foreach(offset RANGE 0 6123 32)  # 16 bytes a line
    string(SUBSTRING "${hex}" ${offset} 32 line)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1, " line "${line}")
    string(STRIP "${line}" line)
    string(APPEND bytes "    ${line}\n")
  endforeach()
  set(generated ${CMAKE_BINARY_DIR}/dmp_image_user.cpp)
  file(CONFIGURE OUTPUT ${generated} @ONLY CONTENT
"// The DMP image from ${VARDO_DMP_IMAGE} (VARDO_DMP_IMAGE), made by cmake/dmp-image.cmake.
#include \"BALANCE/DMP/inv_mpu_dmp_motion_driver.h\"

const u8 dmp_memory[DMP_CODE_SIZE] = {
${bytes}};
")
  list(REMOVE_ITEM VARDO_FW_SOURCES ${CMAKE_SOURCE_DIR}/firmware/BALANCE/DMP/dmp_image.cpp)
  list(APPEND VARDO_FW_SOURCES ${generated})
  message(STATUS "DMP image: ${VARDO_DMP_IMAGE}")
elseif(CMAKE_SYSTEM_NAME STREQUAL "Generic")
  message(NOTICE "Vardo.elf carries the stand-in DMP image, which does nothing on a real sensor: "
                 "for a board give the sensor maker's image (VARDO_DMP_IMAGE, make firmware DMP_IMAGE=path).")
endif()
