/* Test library of external functions: one export per call shape, status and
   result conventions, a slow function for time limits and a probe of
   concurrent entries for serialisation. */
#include <math.h>
#include <stdint.h>
#include <time.h>

static void sleep_ms(double ms) {
  struct timespec ts;
  ts.tv_sec = (time_t)(ms / 1000.0);
  ts.tv_nsec = (long)((ms - (double)ts.tv_sec * 1000.0) * 1e6);
  nanosleep(&ts, 0);
}

int32_t k_const(double* out) { *out = 42.0; return 0; }
int32_t k_r(double x, double* out) { *out = x * 2.0; return 0; }
int32_t k_i(int64_t n, double* out) { *out = (double)n; return 0; }
/* A Boolean arrives as a full 64-bit slot: any upper bit set is reported. */
int32_t k_b(uint64_t b, double* out) { *out = b > 1 ? -1.0 : (double)b; return 0; }

/* Two arguments: the result encodes both values and their order. */
int32_t k_rr(double a, double b, double* out) { *out = a * 10.0 + b; return 0; }
int32_t k_ri(double a, int64_t b, double* out) { *out = a * 10.0 + (double)b; return 0; }
int32_t k_ir(int64_t a, double b, double* out) { *out = (double)a * 10.0 + b; return 0; }
int32_t k_ii(int64_t a, int64_t b, double* out) { *out = (double)a * 10.0 + (double)b; return 0; }

/* Three to eight doubles: digits in argument order. */
int32_t k_r3(double a, double b, double c, double* out) { *out = a * 100 + b * 10 + c; return 0; }
int32_t k_r4(double a, double b, double c, double d, double* out) {
  *out = ((a * 10 + b) * 10 + c) * 10 + d; return 0;
}
int32_t k_r5(double a, double b, double c, double d, double e, double* out) {
  *out = (((a * 10 + b) * 10 + c) * 10 + d) * 10 + e; return 0;
}
int32_t k_r6(double a, double b, double c, double d, double e, double f, double* out) {
  *out = ((((a * 10 + b) * 10 + c) * 10 + d) * 10 + e) * 10 + f; return 0;
}
int32_t k_r7(double a, double b, double c, double d, double e, double f, double g, double* out) {
  *out = (((((a * 10 + b) * 10 + c) * 10 + d) * 10 + e) * 10 + f) * 10 + g; return 0;
}
int32_t k_r8(double a, double b, double c, double d, double e, double f, double g, double h,
             double* out) {
  *out = ((((((a * 10 + b) * 10 + c) * 10 + d) * 10 + e) * 10 + f) * 10 + g) * 10 + h; return 0;
}

/* Reports whether the caller cleared the result slot before the call. */
int32_t k_slot(double* out) { *out = *out == 0.0 ? 1.0 : -1.0; return 0; }
int32_t k_fail(double x, double* out) { *out = 5.0; return (int32_t)x; }
int32_t k_nan(double* out) { *out = NAN; return 0; }
int32_t k_inf(double x, double* out) { *out = x < 0 ? -INFINITY : INFINITY; return 0; }

int32_t k_sleep(double ms, double* out) { sleep_ms(ms); *out = ms; return 0; }

/* Concurrency probe: counts callers inside at once and keeps the maximum. */
static volatile int32_t inside = 0;
static volatile int32_t max_inside = 0;
int32_t k_busy(double ms, double* out) {
  int32_t now = __atomic_add_fetch(&inside, 1, __ATOMIC_SEQ_CST);
  int32_t m = __atomic_load_n(&max_inside, __ATOMIC_SEQ_CST);
  while (now > m && !__atomic_compare_exchange_n(&max_inside, &m, now, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
  }
  sleep_ms(ms);
  __atomic_sub_fetch(&inside, 1, __ATOMIC_SEQ_CST);
  *out = ms;
  return 0;
}
/* Held call: counts as inside like k_busy and returns only once k_release
   was called (or after max_ms), so a test that needs a call to stay inside
   does not depend on how fast the machine is. k_busy_reset re-arms it. */
static volatile int32_t released = 0;
int32_t k_hold(double max_ms, double* out) {
  int32_t now = __atomic_add_fetch(&inside, 1, __ATOMIC_SEQ_CST);
  int32_t m = __atomic_load_n(&max_inside, __ATOMIC_SEQ_CST);
  while (now > m && !__atomic_compare_exchange_n(&max_inside, &m, now, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
  }
  for (double waited = 0; waited < max_ms && !__atomic_load_n(&released, __ATOMIC_SEQ_CST); waited += 1)
    sleep_ms(1);
  __atomic_sub_fetch(&inside, 1, __ATOMIC_SEQ_CST);
  *out = max_ms;
  return 0;
}
int32_t k_release(double* out) { __atomic_store_n(&released, 1, __ATOMIC_SEQ_CST); *out = 0; return 0; }
int32_t k_busy_max(double* out) { *out = (double)__atomic_load_n(&max_inside, __ATOMIC_SEQ_CST); return 0; }
int32_t k_busy_reset(double* out) {
  __atomic_store_n(&max_inside, 0, __ATOMIC_SEQ_CST);
  __atomic_store_n(&released, 0, __ATOMIC_SEQ_CST);
  *out = 0;
  return 0;
}
