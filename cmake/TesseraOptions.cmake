# Compiler settings shared by every target of the project.

function(tessera_warning_flags target)
  if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    target_compile_options(${target} PRIVATE -Wall -Wextra)
  endif()
endfunction()

function(tessera_sanitizer_flags target)
  if(TESSERA_SANITIZE)
    target_compile_options(${target} PRIVATE
      -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
    target_link_options(${target} PUBLIC -fsanitize=address,undefined)
  endif()
  if(TESSERA_TSAN)
    target_compile_options(${target} PRIVATE -fsanitize=thread -fno-omit-frame-pointer)
    target_link_options(${target} PUBLIC -fsanitize=thread)
  endif()
endfunction()

# Hidden by default: only what the export macro marks is visible.
# The records share a common head read through a second type, so strict
# aliasing is off; contraction is off so the float DCTs give one result
# on every build.
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  set(TESSERA_LIBRARY_OPTIONS -fvisibility=hidden -fvisibility-inlines-hidden
      -fno-strict-aliasing -ffp-contract=off)
endif()

function(tessera_library_flags target)
  tessera_warning_flags(${target})
  tessera_sanitizer_flags(${target})
  if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    target_compile_options(${target} PRIVATE ${TESSERA_LIBRARY_OPTIONS})
  endif()
endfunction()

function(tessera_link_flags target)
  if(TESSERA_SANITIZE)
    target_link_options(${target} PUBLIC -fsanitize=address,undefined)
  endif()
  if(TESSERA_TSAN)
    target_link_options(${target} PUBLIC -fsanitize=thread)
  endif()
endfunction()

# An installed program finds the installed library beside it, wherever the
# prefix is moved: its runtime path is relative to its own folder.
# (-DCMAKE_SKIP_INSTALL_RPATH=ON leaves it out, for system packages.)
function(tessera_install_rpath target)
  if(APPLE)
    set(origin @loader_path)
  elseif(UNIX)
    set(origin $ORIGIN)
  else()
    return()
  endif()
  file(RELATIVE_PATH to_libdir ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "${origin}/${to_libdir}")
endfunction()

# Writes the source of tessera_build_info(): build type, compiler, and the
# options the library's sources are compiled with. Rewritten only when they
# change, so an unchanged build recompiles nothing.
function(tessera_write_build_info output)
  string(TOUPPER "${CMAKE_BUILD_TYPE}" upper)
  string(JOIN " " flags ${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${upper}} ${TESSERA_LIBRARY_OPTIONS})
  if(TESSERA_SANITIZE)
    string(APPEND flags " -fsanitize=address,undefined")
  endif()
  if(TESSERA_TSAN)
    string(APPEND flags " -fsanitize=thread")
  endif()
  string(REGEX REPLACE "  +" " " flags "${flags}")
  string(STRIP "${flags}" flags)
  set(type "${CMAKE_BUILD_TYPE}")
  if(CMAKE_CONFIGURATION_TYPES)
    set(type "multi-configuration")
  endif()
  set(info "${type} build, ${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION} for ${CMAKE_SYSTEM_PROCESSOR}: ${flags}")
  string(REPLACE "\\" "\\\\" info "${info}")
  string(REPLACE "\"" "\\\"" info "${info}")
  file(WRITE ${output}.new "// Written by CMake (tessera_write_build_info): what this build is.
#include \"tessera/jpeg.h\"

TESSERA_API const char *tessera_build_info(void) { return \"${info}\"; }
")
  configure_file(${output}.new ${output} COPYONLY)
endfunction()
