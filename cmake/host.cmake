# The PC build: the firmware compiled against the board model, the simulation, the tests,
# the tools and the benchmarks.
option(VARDO_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)

set(VARDO_HOST_FLAGS -Wall -Wextra -Werror -ffp-contract=off)
if(VARDO_SANITIZE)
  set(VARDO_SAN -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_compile_options(${VARDO_SAN})
  add_link_options(${VARDO_SAN})
endif()

find_program(VARDO_OBJCOPY NAMES objcopy REQUIRED)
find_program(VARDO_LD NAMES ld REQUIRED)

# ---- the firmware as one relocatable object ------------------------------------------------
# Its main/printf/fputc are renamed so they do not meet the PC's C library or the test
# program's own main, and its variables get sections of their own so that a system reset
# can restore them (__start_/__stop_ symbols bound them).
add_library(vardo_fw_objs OBJECT ${VARDO_FW_SOURCES})
target_include_directories(vardo_fw_objs PRIVATE ${CMAKE_SOURCE_DIR}/firmware)
target_compile_definitions(vardo_fw_objs PRIVATE VARDO_HOST)
# Every firmware function reports its entry and exit (sim/firmware/cycle_charge.cpp charges
# the image's time by them); the register layer's proxies are no functions on the MCU.
target_compile_options(vardo_fw_objs PRIVATE ${VARDO_FW_FLAGS} -fno-rtti -finstrument-functions
                       -finstrument-functions-exclude-file-list=firmware/chip/)
if(VARDO_SANITIZE)
  # No red zones between firmware variables: the reset copies the sections whole.
  target_compile_options(vardo_fw_objs PRIVATE --param=asan-globals=0)
endif()

set(VARDO_FW_OBJ ${CMAKE_BINARY_DIR}/vardo_fw.o)
# Calls of delay_us from other firmware units go to the time charge's __wrap__Z8delay_usj,
# which does the delay whole where it can (sim/firmware/cycle_charge.cpp); it reads the
# delay's fac_us, made global for it. Calls of i2cRead and i2cWrite go to
# sim/firmware/bus_transfer.cpp, which makes the sensor bus's transfers in place.
add_custom_command(
  OUTPUT ${VARDO_FW_OBJ}
  COMMAND ${VARDO_LD} -r --wrap=_Z8delay_usj --wrap=_Z7i2cReadhhhPh --wrap=_Z8i2cWritehhhPKh -o ${CMAKE_BINARY_DIR}/vardo_fw_combined.o
          $<TARGET_OBJECTS:vardo_fw_objs>
  COMMAND ${VARDO_OBJCOPY}
          --redefine-sym main=vardo_fw_main
          --redefine-sym printf=vardo_fw_printf
          --redefine-sym fputc=vardo_fw_fputc
          --redefine-sym puts=vardo_fw_puts
          --redefine-sym putchar=vardo_fw_putchar
          --globalize-symbol=_ZL6fac_us
          --rename-section .data=vardo_fw_data
          --rename-section .data.rel=vardo_fw_data
          --rename-section .data.rel.local=vardo_fw_data
          --rename-section .bss=vardo_fw_bss
          ${CMAKE_BINARY_DIR}/vardo_fw_combined.o ${VARDO_FW_OBJ}
  DEPENDS vardo_fw_objs $<TARGET_OBJECTS:vardo_fw_objs>
  COMMAND_EXPAND_LISTS
  COMMENT "Linking the firmware into one object for the PC")
add_custom_target(vardo_fw_object DEPENDS ${VARDO_FW_OBJ})

add_library(vardo_fw OBJECT IMPORTED GLOBAL)
set_target_properties(vardo_fw PROPERTIES IMPORTED_OBJECTS ${VARDO_FW_OBJ})
add_dependencies(vardo_fw vardo_fw_object)

# ---- the board and the world ---------------------------------------------------------------
file(GLOB_RECURSE VARDO_SIM_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/sim/*.cpp)
add_library(vardo_sim STATIC ${VARDO_SIM_SOURCES})
target_include_directories(vardo_sim PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/firmware)
target_compile_definitions(vardo_sim PUBLIC VARDO_HOST)
target_compile_options(vardo_sim PRIVATE ${VARDO_HOST_FLAGS})
# The sensor bus's transfers made in place of the firmware's (sim/firmware/bus_transfer.cpp)
# are written from the firmware's bus code: they are used only while that code is the same,
# which its digest tells (configured again whenever the code changes).
set(VARDO_BUS_CODE ${CMAKE_SOURCE_DIR}/firmware/HARDWARE/IIC/IIC.cpp
    ${CMAKE_SOURCE_DIR}/firmware/HARDWARE/IIC/IIC.h)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${VARDO_BUS_CODE})
set(VARDO_BUS_CODE_DIGEST "")
foreach(f ${VARDO_BUS_CODE})
  file(SHA256 ${f} d)
  string(APPEND VARDO_BUS_CODE_DIGEST "${d}")
endforeach()
set_source_files_properties(${CMAKE_SOURCE_DIR}/sim/firmware/bus_transfer.cpp PROPERTIES
                            COMPILE_DEFINITIONS VARDO_BUS_CODE_DIGEST="${VARDO_BUS_CODE_DIGEST}")
# Eigen: the stability analysis's matrix exponential and eigenvalues.
find_package(Eigen3 3.3 REQUIRED NO_MODULE)
target_link_libraries(vardo_sim PUBLIC vardo_fw Eigen3::Eigen)
# Programs export their symbols so that a hang report can name the firmware routine.
target_link_options(vardo_sim INTERFACE -rdynamic)

# ---- the image on an emulated Cortex-M3 ------------------------------------------------------
add_subdirectory(emu)

# ---- tests, tools, benchmarks ----------------------------------------------------------------
enable_testing()
add_subdirectory(tests)
if(EXISTS ${CMAKE_SOURCE_DIR}/tools/vardo-sim/CMakeLists.txt)
  add_subdirectory(tools/vardo-sim)
endif()
if(EXISTS ${CMAKE_SOURCE_DIR}/tools/vardo-campaign/CMakeLists.txt)
  add_subdirectory(tools/vardo-campaign)
endif()
if(EXISTS ${CMAKE_SOURCE_DIR}/bench/CMakeLists.txt)
  add_subdirectory(bench)
endif()
