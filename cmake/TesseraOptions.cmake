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

function(tessera_library_flags target)
  tessera_warning_flags(${target})
  tessera_sanitizer_flags(${target})
  if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    # Hidden by default: only what the export macro marks is visible.
    # The records share a common head read through a second type, so strict
    # aliasing is off; contraction is off so the float DCTs give one result
    # on every build.
    target_compile_options(${target} PRIVATE
      -fvisibility=hidden -fvisibility-inlines-hidden
      -fno-strict-aliasing -ffp-contract=off)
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
