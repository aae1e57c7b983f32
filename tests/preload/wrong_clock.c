// Preloaded into a program (LD_PRELOAD), this sets its wall clock off by TOVREL_TEST_CLOCK_OFFSET_MS
// milliseconds (negative: behind), as on a device whose clock is wrong: clock_gettime of the
// real-time clocks, gettimeofday and time all read the shifted time. The monotonic clocks, which
// time waits and deadlines, are left as they are.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>

static long long offset_ns(void) {
  const char* text = getenv("TOVREL_TEST_CLOCK_OFFSET_MS");
  return text == NULL ? 0 : strtoll(text, NULL, 10) * 1000000LL;
}

static void shift(struct timespec* ts, long long by) {
  long long ns = (long long)ts->tv_nsec + by % 1000000000LL;
  ts->tv_sec += (time_t)(by / 1000000000LL);
  if (ns < 0) {
    ns += 1000000000LL;
    ts->tv_sec -= 1;
  } else if (ns >= 1000000000LL) {
    ns -= 1000000000LL;
    ts->tv_sec += 1;
  }
  ts->tv_nsec = (long)ns;
}

int clock_gettime(clockid_t id, struct timespec* ts) {
  int (*const real)(clockid_t, struct timespec*) = (int (*)(clockid_t, struct timespec*))dlsym(RTLD_NEXT, "clock_gettime");
  const int result = real(id, ts);
  if (result == 0 && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE)) shift(ts, offset_ns());
  return result;
}

int gettimeofday(struct timeval* tv, void* tz) {
  struct timespec ts;
  const int result = clock_gettime(CLOCK_REALTIME, &ts);
  if (result == 0 && tv != NULL) {
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = ts.tv_nsec / 1000;
  }
  (void)tz;
  return result;
}

time_t time(time_t* out) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  if (out != NULL) *out = ts.tv_sec;
  return ts.tv_sec;
}
