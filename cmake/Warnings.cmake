# Applied per target so that third-party code we compile never trips them.
function(pelora_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
  # clang (the fuzz build) has no "local" form of -Wshadow.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wshadow=local)
  endif()
  if(PELORA_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
