// The consent file on Windows: not written yet.
#include "zq_crash_consent.h"

extern "C" int zq_crash_client_set_upload_consent(int) { return ZQ_CRASH_CLIENT_ERROR_INSTALL_DIR; }
