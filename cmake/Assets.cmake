# The embedded web client: the generator that turns the front-end folder into constant tables, and
# the page-side scripts the framework injects into every page.
pkg_check_modules(PELORA_BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
pkg_check_modules(PELORA_BROTLI_DECODER REQUIRED IMPORTED_TARGET libbrotlidec)
pkg_check_modules(PELORA_ASSET_SODIUM REQUIRED IMPORTED_TARGET libsodium)

# Build-time compression and hashing, shared by the generator, the tests and the benchmarks.
if(NOT TARGET pelora_asset_codec)
  add_library(pelora_asset_codec STATIC ${CMAKE_SOURCE_DIR}/tools/asset_codec.cpp)
  target_include_directories(pelora_asset_codec PUBLIC ${CMAKE_SOURCE_DIR}/tools)
  target_link_libraries(pelora_asset_codec PUBLIC PkgConfig::PELORA_BROTLI PkgConfig::PELORA_ASSET_SODIUM)
  pelora_warnings(pelora_asset_codec)

  add_executable(make_asset_table ${CMAKE_SOURCE_DIR}/tools/make_asset_table.cpp)
  target_link_libraries(make_asset_table PRIVATE pelora_asset_codec)
  pelora_warnings(make_asset_table)
endif()

# pelora_embed_assets(<target> <folder>): compiles every file under <folder> into <target> as the
# embedded asset table. Adding, removing or changing a file there regenerates it.
function(pelora_embed_assets target folder)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false "${folder}/*")
  set(out ${CMAKE_CURRENT_BINARY_DIR}/generated/embedded_asset_table.cpp)
  # Touched only when the list of files changes, so that a removed file regenerates the table too.
  set(listing ${CMAKE_CURRENT_BINARY_DIR}/generated/embedded_asset_files.txt)
  file(CONFIGURE OUTPUT ${listing} CONTENT "${files}")
  add_custom_command(OUTPUT ${out}
    COMMAND make_asset_table ${folder} ${out}
    DEPENDS make_asset_table ${files} ${listing}
    COMMENT "Compressing the embedded web client from ${folder}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
  target_link_libraries(${target} PRIVATE PkgConfig::PELORA_BROTLI_DECODER)
endfunction()

# pelora_embed_page_scripts(<target> <name>...): each host/page/<name>.js as the byte array
# pelora_page_script_<name> (names use "_" where the file uses "-").
function(pelora_embed_page_scripts target)
  foreach(name IN LISTS ARGN)
    string(REPLACE "-" "_" symbol ${name})
    pelora_embed_file(${target} pelora_page_script_${symbol} ${CMAKE_SOURCE_DIR}/host/page/${name}.js)
  endforeach()
endfunction()
