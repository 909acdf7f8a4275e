// Types shared by the vector-math table, the real FFT and their callers.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Result of every vector kernel and FFT operation: 0 on success, small
// negative codes on failure.
typedef int32_t KivOx7uResult;

enum {
    KivOx7uSuccess = 0,
    KivOx7uErrorBadOrder = -10,  // FFT order outside 6..16
};

typedef struct KivOx7uComplex {
    float re;
    float im;
} KivOx7uComplex;

#ifdef __cplusplus
}
#endif
