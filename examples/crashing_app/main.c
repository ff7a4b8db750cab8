/* Installs the crash client, publishes an annotation and the crash
   information, then crashes. Usage: crashing_app REPORTER_PATH */
#include <stdio.h>
#include <string.h>

#include <zq_crash_annotations.h>
#include <zq_crash_client.h>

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
  volatile int* nowhere = NULL;
  *nowhere = 1;
  return 3;
}
