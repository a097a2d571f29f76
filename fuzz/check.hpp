// FUZZ_CHECK(cond): the fuzz targets' invariant check. A failure names the
// condition and its line, then aborts, so libFuzzer keeps the input.
#pragma once

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond)                                                                       \
  do {                                                                                         \
    if (!(cond)) {                                                                             \
      std::fprintf(stderr, "invariant broken: %s (%s:%d)\n", #cond, __FILE__, __LINE__);      \
      std::abort();                                                                            \
    }                                                                                          \
  } while (0)
