/* What the C text of pack_def_export and pack_def_list_export relies on. Include it first, from C or C++. */
#pragma once

#include <assert.h> /* static_assert, which C11 and C++11 both have */
#include <stddef.h> /* offsetof */
#include <stdint.h>

typedef float float32_t;
typedef double float64_t;

/* An address field takes 8 bytes on every system. */
#if UINTPTR_MAX > UINT32_MAX
#define pack_def_pointer(name) *name
#else
#define pack_def_pointer(name) \
    *name;                     \
    uint32_t name##_high
#endif

#pragma pack(push, 1)

struct pack_bytes {
    uint32_t len;
    const uint8_t pack_def_pointer(data);
};

struct pack_lenstr {
    uint32_t len; /* without the NUL */
    const char pack_def_pointer(data);
};

struct pack_date {
    uint16_t year;
    uint8_t month, day, hour, minute, second, reserved;
};

struct pack_ip {
    uint8_t parts[4];
};

#pragma pack(pop)
