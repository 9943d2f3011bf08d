# Vardo: the two commands (make run, make test) and the firmware image.
# Each target installs what is missing (scripts/install-deps) and builds what it needs.

MAKEFLAGS += --no-print-directory
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
RUN_ARGS ?=
# IMAGE=build/arm/Vardo.elf: make run runs that MCU image on the emulated Cortex-M3.
IMAGE ?=
# The logic trace of make run (about 2.1 MB per simulated second); VCD= goes without it.
VCD ?= out/vardo-run.vcd

.PHONY: all run test firmware flash bench deps format clean

all: test

deps:
	@scripts/install-deps

# The main job: the firmware booted on the simulated robot.
run: deps $(if $(filter build/arm/Vardo.elf,$(IMAGE)),firmware)
	@cmake --preset host-fast >/dev/null
	@cmake --build --preset host-fast --target vardo-sim -j $(JOBS)
	@mkdir -p out
	build/host-fast/tools/vardo-sim/vardo-sim --csv out/vardo-run.csv --plot out/vardo-run.png \
		$(if $(VCD),--vcd $(VCD)) $(if $(IMAGE),--image $(IMAGE)) $(RUN_ARGS)

# Every test of the PC build (under AddressSanitizer and UndefinedBehaviorSanitizer), then
# the MCU image with all warnings as errors.
test: deps
	@cmake --preset host >/dev/null
	@cmake --build --preset host -j $(JOBS)
	@ctest --preset host
	@$(MAKE) --no-print-directory firmware

# Vardo.elf, Vardo.bin, Vardo.hex and the deliverable main.o in build/arm, with a size report.
# DMP_IMAGE=path embeds the sensor maker's DMP image instead of the stand-in (see README).
firmware: deps
	@command -v arm-none-eabi-gcc >/dev/null || { echo "The MCU build needs the Debian package gcc-arm-none-eabi (with libnewlib-arm-none-eabi and libstdc++-arm-none-eabi-newlib): run scripts/install-deps as root." >&2; exit 1; }
	@cmake --preset arm -DVARDO_DMP_IMAGE=$(if $(DMP_IMAGE),$(abspath $(DMP_IMAGE))) >/dev/null
	@cmake --build --preset arm -j $(JOBS)
	@bench/firmware-size build/arm/Vardo.elf

# Writes the image to a board on an ST-LINK (scripts/flash --st-flash uses st-flash instead).
flash: firmware
	scripts/flash

# Printed figures: image size, worst-case stack, bus timing, simulation speed.
bench: deps firmware
	@cmake --preset host-fast >/dev/null
	@cmake --build --preset host-fast -j $(JOBS)
	@bench/run-all

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf build out
