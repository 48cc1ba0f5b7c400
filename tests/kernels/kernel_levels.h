// Running a check at every kernel level this machine can run.
#ifndef TESSERA_TESTS_KERNEL_LEVELS_H
#define TESSERA_TESTS_KERNEL_LEVELS_H

#include <string>
#include <vector>

#include "kernels/kernels.h"

namespace tessera_test {

// Every level above the scalar reference that this build and CPU run.
inline std::vector<int> vector_levels() {
  std::vector<int> levels;
  for (int level = tessera::SIMD_SSE2; level <= tessera::best_simd_level(); level++)
    levels.push_back(level);
  return levels;
}

inline std::string level_name(int level) { return tessera::simd_level_name(level); }

}  // namespace tessera_test

#endif  // TESSERA_TESTS_KERNEL_LEVELS_H
