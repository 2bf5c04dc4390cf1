# Applied per target so that third-party code we compile never trips them.
function(pelora_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow=local -Wno-missing-field-initializers)
  if(PELORA_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
