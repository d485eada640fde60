# valdry_embed(target symbol file): compiles the bytes of `file` into `target` as
#   extern const unsigned char <symbol>[]; extern const std::size_t <symbol>_size;
# The generated source is rebuilt when the file changes. Extra arguments are targets that make
# `file` (then `file` may be a $<TARGET_FILE:...> expression).
function(valdry_embed target symbol file)
  set(out "${CMAKE_CURRENT_BINARY_DIR}/embed_${symbol}.cpp")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} -DINPUT=${file} -DOUTPUT=${out} -DSYMBOL=${symbol}
            -P "${PROJECT_SOURCE_DIR}/cmake/embed_file.cmake"
    DEPENDS "${file}" "${PROJECT_SOURCE_DIR}/cmake/embed_file.cmake" ${ARGN}
    VERBATIM)
  target_sources(${target} PRIVATE "${out}")
endfunction()
