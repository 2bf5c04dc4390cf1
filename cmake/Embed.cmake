# pelora_embed_file(<target> <symbol> <file>): compiles <file> into <target> as a byte array.
if(NOT TARGET embed_file)
  add_executable(embed_file ${CMAKE_SOURCE_DIR}/tools/embed_file.cpp)
endif()
function(pelora_embed_file target symbol file)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded/${symbol}.cpp)
  add_custom_command(OUTPUT ${out}
    COMMAND embed_file ${file} ${out} ${symbol}
    DEPENDS embed_file ${file}
    COMMENT "Embedding ${file}")
  target_sources(${target} PRIVATE ${out})
endfunction()
