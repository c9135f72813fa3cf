/* Fixture property provider. Compile-time switches build its variants:
   FIXTURE_NO_IS (no "kivo_property_is"), FIXTURE_ABI (value of the version
   export; unset: no export), FIXTURE_NO_PACK_TAG. */
#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <time.h>

static int name_is(const char* p, int32_t n, const char* s) {
  return (size_t)n == strlen(s) && memcmp(p, s, (size_t)n) == 0;
}

/* sum: the sum of the arguments; slow: sleeps args[0] ms then answers it;
   other names answer their status code. */
int32_t kivo_property_query(const char* name, int32_t len, int32_t argc, const double* args,
                            double* out) {
  if (*out != 0.0) return 99; /* the slot must be cleared before every call */
  if (name_is(name, len, "sum")) {
    double s = 0;
    for (int32_t i = 0; i < argc; ++i) s += args[i];
    *out = s;
    return 0;
  }
  if (name_is(name, len, "slow")) {
    double ms = argc > 0 ? args[0] : 0;
    struct timespec ts = {(time_t)(ms / 1000), (long)fmod(ms, 1000.0) * 1000000L};
    nanosleep(&ts, 0);
    *out = ms;
    return 0;
  }
  if (name_is(name, len, "argc")) { *out = argc; return 0; }
  if (name_is(name, len, "st2")) return 2;
  if (name_is(name, len, "st3")) { *out = 7.0; return 3; }
  if (name_is(name, len, "st4")) { *out = 7.0; return 4; }
  if (name_is(name, len, "st5")) return 5;
  if (name_is(name, len, "st1")) return 1;
  if (name_is(name, len, "stm1")) return -1;
  return 2;
}

#ifndef FIXTURE_NO_IS
int32_t kivo_property_is(const char* name, int32_t len) {
  return name_is(name, len, "sum") || name_is(name, len, "slow");
}
#endif

#ifdef FIXTURE_ABI
uint32_t kivo_property_abi_version(void) { return FIXTURE_ABI; }
#endif

int32_t kivo_property_arity(const char* name, int32_t len) { return -1; }

/* The pack tag's length is chosen by the test: 0, 512, 513, a short tag, or
   invalid UTF-8. */
static int32_t tag_mode = 0;
void fixture_set_tag_mode(int32_t m) { tag_mode = m; }

#ifndef FIXTURE_NO_PACK_TAG
size_t kivo_property_pack_tag(uint8_t* buf, size_t cap) {
  switch (tag_mode) {
    case 1: return 0;
    case 2: memset(buf, 'a', cap); return cap;
    case 3: return cap + 1;
    case 4: buf[0] = 0xff; buf[1] = 'x'; return 2;
    default: memcpy(buf, "pack-\xe6\xb5\x8b", 8); return 8;
  }
}
#endif
