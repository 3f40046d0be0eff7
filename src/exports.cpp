// The procedures the hosts call. Filled in with the application object.
#include "qoro/export.h"
