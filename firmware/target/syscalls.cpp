// The few operating-system hooks that newlib's stdio and malloc reach on the bare chip.
//
// Output goes character by character to the firmware's fputc (the console). Memory comes
// from the heap block of the linker script and nowhere else; when it runs out, the request
// fails with ENOMEM (and newlib reports that on the console before it stops). There are no
// files, no input and no processes.
#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>

#undef errno
extern "C" int errno;

extern "C" {

extern char __heap_start__[], __heap_end__[];

// Current end of the heap; 0 until the first request.
static char* heap_top;

void* _sbrk(ptrdiff_t incr) {
    if (heap_top == NULL) heap_top = __heap_start__;
    char* prev = heap_top;
    if (incr > __heap_end__ - prev || incr < __heap_start__ - prev) {
        errno = ENOMEM;
        return (void*)-1;
    }
    heap_top = prev + incr;
    return prev;
}

int _write(int fd, const void* buf, size_t len) {
    const unsigned char* p = (const unsigned char*)buf;
    FILE* stream = fd == 2 ? stderr : stdout;
    for (size_t i = 0; i < len; ++i) fputc(p[i], stream);
    return (int)len;
}

int _read(int, void*, size_t) {
    return 0;
}

int _close(int) {
    errno = EBADF;
    return -1;
}

int _fstat(int, struct stat* st) {
    st->st_mode = S_IFCHR;
    return 0;
}

int _isatty(int) {
    return 1;
}

long _lseek(int, long, int) {
    return 0;
}

int _getpid(void) {
    return 1;
}

int _kill(int, int) {
    errno = EINVAL;
    return -1;
}

__attribute__((noreturn)) void _exit(int) {
    for (;;) {
    }
}

}  // extern "C"
