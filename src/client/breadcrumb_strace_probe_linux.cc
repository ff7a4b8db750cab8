// A small program for the breadcrumbs' system-call check: records breadcrumbs
// between two close(-1) calls, which mark the stretch in a trace of it.
#include <unistd.h>

#include "zq_crash_breadcrumbs.h"

int main() {
  zq_crash_client_add_breadcrumb("probe", "first");  // anything lazy happens here
  close(-1);
  for (int i = 0; i < 1000; ++i) zq_crash_client_add_breadcrumb("probe", "a message of some length, cut or not");
  close(-1);
  return 0;
}
