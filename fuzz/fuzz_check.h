// fuzz_check.h -- what the fuzz targets share: a check that stays on in every
// build type and stops the run with the failed condition, so that libFuzzer
// keeps the input that broke it.

#ifndef FUZZ_FUZZ_CHECK_H_
#define FUZZ_FUZZ_CHECK_H_

#include <stdio.h>
#include <stdlib.h>

#define FUZZ_CHECK(condition)                                                       \
  do {                                                                              \
    if (!(condition)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      abort();                                                                      \
    }                                                                               \
  } while (0)

#endif  // FUZZ_FUZZ_CHECK_H_
