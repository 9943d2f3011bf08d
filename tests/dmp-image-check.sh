#!/usr/bin/env bash
# The build's check of a user's DMP image (VARDO_DMP_IMAGE): a good file passes, each kind of
# wrong file stops the check, and a configure, with a message that says what is wrong.
# Usage: dmp-image-check.sh <source dir> <scratch dir>
set -u
src=$1
work=$2
rm -rf "$work" && mkdir -p "$work" && cd "$work" || exit 1
fails=0

# The stand-in image as a raw file: it holds both patterns, so it is a well-formed image.
"$src/scripts/gen-dmp-image" --bin good.bin || exit 1

patch() {  # patch <file> <offset> <byte as \xNN>
    printf "$3" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}
head -c 3061 good.bin >short.bin
{ cat good.bin; printf '\x00'; } >long.bin
cp good.bin continuous.bin && patch continuous.bin 2700 '\xda'  # last byte of the pattern
cp good.bin gesture.bin && patch gesture.bin 2690 '\xda'       # gesture mode's first byte
cp good.bin scale.bin && patch scale.bin 107 '\x08'            # last byte of the factor
: >empty.bin

# expect <file> <exit status> <text the output must hold>
expect() {
    out=$(cmake -DVARDO_DMP_IMAGE="$1" -P "$src/cmake/dmp-image.cmake" 2>&1)
    rc=$?
    flat=$(echo "$out" | tr -s ' \n' ' ')
    if [ "$rc" -ne "$2" ] || [[ "$flat" != *"$3"* ]]; then
        echo "FAIL $1: status $rc (want $2), output lacks '$3':"
        echo "$out"
        fails=$((fails + 1))
    fi
}
expect good.bin 0 "a DMP image this firmware can load"
expect short.bin 1 "the file is 3061 bytes long; a DMP image is exactly 3062 bytes"
expect long.bin 1 "the file is 3063 bytes long; a DMP image is exactly 3062 bytes"
expect empty.bin 1 "the file is 0 bytes long"
expect continuous.bin 1 "bytes 2690-2700 (CFG_FIFO_ON_EVENT) are d8b1b9f38ba391b609b4da, not the continuous-interrupt pattern d8b1b9f38ba391b609b4d9"
expect gesture.bin 1 "(CFG_FIFO_ON_EVENT) are dab1b9f38ba391b609b4d9"
expect scale.bin 1 "bytes 104-107 (D_0_104) are 02cae308, not the gyro scale factor 02cae309"
expect missing.bin 1 "missing.bin): no such file"
expect . 1 "no such file"

# A configure given a wrong file stops before anything is built.
out=$(cmake -S "$src" -B "$work/build" -DVARDO_DMP_IMAGE="$work/scale.bin" 2>&1)
rc=$?
flat=$(echo "$out" | tr -s ' \n' ' ')
if [ "$rc" -eq 0 ] || [[ "$flat" != *"(D_0_104) are 02cae308, not the gyro scale factor"* ]]; then
    echo "FAIL configure with a wrong image: status $rc"
    echo "$out"
    fails=$((fails + 1))
fi
[ -e "$work/build/Makefile" ] && { echo "FAIL configure with a wrong image wrote a build"; fails=$((fails + 1)); }

[ "$fails" -eq 0 ] && echo "all DMP image checks behave"
exit "$fails"
