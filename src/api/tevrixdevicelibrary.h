#ifndef TEVRIX_DEVICE_LIBRARY_H
#define TEVRIX_DEVICE_LIBRARY_H

/* Public C interface of libtevrix_device_library. */

#include <stdint.h>

#if defined(_WIN32)
#  if defined(TEVRIX_BUILDING_LIBRARY)
#    define TEVRIX_EXPORT __declspec(dllexport)
#  else
#    define TEVRIX_EXPORT __declspec(dllimport)
#  endif
#else
#  define TEVRIX_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif /* TEVRIX_DEVICE_LIBRARY_H */
