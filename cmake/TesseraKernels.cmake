# The vector kernels: one file per architecture, family and level, each
# built with its level's flags. TESSERA_SIMD caps the levels built; at run
# time the CPU's features (and the TESSERA_SIMD environment variable) choose.
set(TESSERA_KERNEL_SOURCES "")
set(TESSERA_KERNEL_DEFINITIONS "")
set(_simd_max 2)
if(TESSERA_SIMD STREQUAL "none")
  set(_simd_max 0)
elseif(TESSERA_SIMD STREQUAL "sse2")
  set(_simd_max 1)
elseif(NOT TESSERA_SIMD MATCHES "^(best|avx2)$")
  message(FATAL_ERROR "TESSERA_SIMD must be best, avx2, sse2 or none")
endif()

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|x86|i[3-6]86)$"
   AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang" AND _simd_max GREATER 0)
  file(GLOB TESSERA_SSE2_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/kernels/x86/*_sse2.cpp)
  file(GLOB TESSERA_AVX2_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/kernels/x86/*_avx2.cpp)
  set(TESSERA_AVX2_FLAGS -mavx2)
  if(MINGW)
    # 64-bit Windows does not align the stack to 32 bytes: spilled vectors
    # must not be moved with aligned instructions.
    list(APPEND TESSERA_AVX2_FLAGS -Wa,-muse-unaligned-vector-move)
  endif()
  if(NOT _simd_max GREATER 1)
    set(TESSERA_AVX2_SOURCES "")
  endif()
  list(APPEND TESSERA_KERNEL_SOURCES ${TESSERA_SSE2_SOURCES} ${TESSERA_AVX2_SOURCES})
  list(APPEND TESSERA_KERNEL_DEFINITIONS TESSERA_X86_KERNELS)
endif()
list(APPEND TESSERA_KERNEL_DEFINITIONS TESSERA_SIMD_MAX=${_simd_max})

# Source properties hold per folder: a folder that builds the kernel sources
# into a target of its own (fuzz/) calls this too.
function(tessera_kernel_source_flags)
  if(TESSERA_SSE2_SOURCES)
    set_source_files_properties(${TESSERA_SSE2_SOURCES} PROPERTIES COMPILE_OPTIONS "-msse2")
  endif()
  if(TESSERA_AVX2_SOURCES)
    set_source_files_properties(${TESSERA_AVX2_SOURCES} PROPERTIES COMPILE_OPTIONS
                                "${TESSERA_AVX2_FLAGS}")
  endif()
endfunction()
tessera_kernel_source_flags()
