#pragma once
// Under AddressSanitizer, memory the collections have given back is poisoned, so that a read
// through a stale pointer is reported instead of returning whatever the page holds.

#if defined(ZELKOR_ASAN)
#include <sanitizer/asan_interface.h>
#define ZELKOR_POISON(address, size) ASAN_POISON_MEMORY_REGION(address, size)
#define ZELKOR_UNPOISON(address, size) ASAN_UNPOISON_MEMORY_REGION(address, size)
#else
#define ZELKOR_POISON(address, size) ((void)(address), (void)(size))
#define ZELKOR_UNPOISON(address, size) ((void)(address), (void)(size))
#endif
