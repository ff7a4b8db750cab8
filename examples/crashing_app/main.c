/* Installs the crash client, publishes an annotation and the crash
   information, then crashes in apply_discount, called from checkout.
   Usage: crashing_app REPORTER_PATH */
#include <stdio.h>
#include <string.h>

#include <zq_crash_annotations.h>
#include <zq_crash_client.h>

/* Each function stays a frame of its own in the crash's stack walk: never
   inlined, and no tail jump out of it. */
#if defined(__GNUC__)
#define NOINLINE __attribute__((noinline))
#define KEEP_FRAME() __asm__ volatile("" ::: "memory")
#elif defined(_MSC_VER)
#define NOINLINE __declspec(noinline)
#define KEEP_FRAME() ((void)0)
#else
#define NOINLINE
#define KEEP_FRAME() ((void)0)
#endif

struct order {
  volatile int* total; /* NULL: the bug */
  int percent;
};

/* Writes through the order's missing total: the crash. */
NOINLINE void apply_discount(struct order* order) {
  *order->total -= *order->total * order->percent / 100;
  KEEP_FRAME();
}

NOINLINE int checkout(struct order* order) {
  apply_discount(order);
  return 0;
}

int main(int argc, char** argv) {
  zq_crash_client_options options;
  zq_crash_client_options_init(&options);
  options.reporter_path = argc > 1 ? argv[1] : NULL;
  int result = zq_crash_client_install(&options);
  if (result != ZQ_CRASH_CLIENT_OK) {
    fprintf(stderr, "crashing_app: %s\n", zq_crash_client_error_text(result));
    return 1;
  }
  const char info[] = "channel:example#build:7";
  zq_crash_client_set_crash_info(info, strlen(info));
  zq_crash_annotations_set_simple("example", "installed package");
  struct order order = {NULL, 10};
  checkout(&order);
  return 3;
}
