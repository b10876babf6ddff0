/* A client process of the service tests: the library in a process of its
 * own, connected as NORBECK_PORT / NORBECK_SOCKET say.
 *
 *   norbeck_service_client calls KIND N
 *     N calls of one query (KIND 0 GetMCUVersion, 1 GetSupplyVoltage,
 *     2 GetAlarmTimer, 3 GetDelayTimeOption); prints
 *     "results <successes> <other results>" and the values of the first
 *     success and of every success that differs from it:
 *     "value a b c d".
 *   norbeck_service_client events N
 *     registers both callbacks, makes one call (so the service has surely
 *     taken the connection), prints "ready", waits until N events have
 *     arrived (at most 20 s), makes one more call and waits 200 ms for any
 *     surplus event, then prints "shutdown c1 c2 ..." and "alarm c1 c2 ...".
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "Norbeck.h"

#define MAX_EVENTS 1024

static volatile int g_count; /* written by callback threads: atomics below */
static unsigned g_shutdown[MAX_EVENTS], g_alarm[MAX_EVENTS];
static int g_nshutdown, g_nalarm;

static void on_shutdown(uint32_t code) {
  int i = __atomic_fetch_add(&g_nshutdown, 1, __ATOMIC_SEQ_CST);
  if (i < MAX_EVENTS) __atomic_store_n(&g_shutdown[i], code, __ATOMIC_SEQ_CST);
  __atomic_fetch_add(&g_count, 1, __ATOMIC_SEQ_CST);
}
static void on_alarm(uint32_t code) {
  int i = __atomic_fetch_add(&g_nalarm, 1, __ATOMIC_SEQ_CST);
  if (i < MAX_EVENTS) __atomic_store_n(&g_alarm[i], code, __ATOMIC_SEQ_CST);
  __atomic_fetch_add(&g_count, 1, __ATOMIC_SEQ_CST);
}

static void sleep_ms(long ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, NULL);
}

static int call(int kind, int32_t v[4]) {
  switch (kind) {
    case 0: return GetMCUVersion(&v[0]);
    case 1: return GetSupplyVoltage(&v[0]);
    case 2: return GetAlarmTimer(&v[0], &v[1], &v[2]);
    default: return GetDelayTimeOption(&v[0], &v[1], &v[2], &v[3]);
  }
}

static int cmp(const void* a, const void* b) {
  unsigned x = *(const unsigned*)a, y = *(const unsigned*)b;
  return x < y ? -1 : x > y;
}

static void print_codes(const char* name, unsigned* codes, int n) {
  static unsigned copy[MAX_EVENTS];
  printf("%s", name);
  if (n > MAX_EVENTS) n = MAX_EVENTS;
  for (int i = 0; i < n; ++i) copy[i] = __atomic_load_n(&codes[i], __ATOMIC_SEQ_CST);
  qsort(copy, (size_t)n, sizeof copy[0], cmp);
  for (int i = 0; i < n; ++i) printf(" %u", copy[i]);
  printf("\n");
}

int main(int argc, char** argv) {
  if (argc != 4 && !(argc == 3 && strcmp(argv[1], "events") == 0)) {
    fprintf(stderr, "usage: norbeck_service_client calls KIND N | events N\n");
    return 2;
  }
  int r = Connect();
  if (r != 1) {
    printf("connect %d\n", r);
    return 1;
  }
  if (strcmp(argv[1], "calls") == 0) {
    int kind = atoi(argv[2]), n = atoi(argv[3]);
    int ok = 0, other = 0, first_set = 0;
    int32_t first[4] = {-1, -1, -1, -1};
    for (int i = 0; i < n; ++i) {
      int32_t v[4] = {-1, -1, -1, -1};
      r = call(kind, v);
      if (r != 1) {
        if (other < 5) printf("result %d at call %d\n", r, i);
        ++other;
        continue;
      }
      ++ok;
      if (!first_set || memcmp(v, first, sizeof v) != 0) {
        printf("value %d %d %d %d\n", v[0], v[1], v[2], v[3]);
        if (!first_set) memcpy(first, v, sizeof v);
        first_set = 1;
      }
    }
    printf("results %d %d\n", ok, other);
  } else {
    int n = atoi(argv[2]);
    int32_t v;
    RegisterCallBackFunction(on_shutdown, on_alarm);
    if (GetMCUVersion(&v) != 1) {
      printf("first call failed\n");
      return 1;
    }
    printf("ready\n");
    fflush(stdout);
    for (int waited = 0; __atomic_load_n(&g_count, __ATOMIC_SEQ_CST) < n && waited < 20000;
         ++waited)
      sleep_ms(1);
    r = GetMCUVersion(&v);
    sleep_ms(200);
    RegisterCallBackFunction(NULL, NULL);
    printf("call %d\n", r);
    print_codes("shutdown", g_shutdown, __atomic_load_n(&g_nshutdown, __ATOMIC_SEQ_CST));
    print_codes("alarm", g_alarm, __atomic_load_n(&g_nalarm, __ATOMIC_SEQ_CST));
  }
  fflush(stdout);
  Disconnect();
  return 0;
}
