// The one export macro of the Qoro library. Everything is built with hidden
// visibility; only declarations marked QORO_EXPORT are visible to hosts.
#pragma once

#if defined(__GNUC__) || defined(__clang__)
#define QORO_EXPORT __attribute__((visibility("default")))
#else
#define QORO_EXPORT
#endif
