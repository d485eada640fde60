# valdry_warnings(target): the warning set every target of the project builds with.
function(valdry_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion
                                           -Wno-sign-conversion -Wnon-virtual-dtor
                                           -Wno-missing-field-initializers)
  # clang checks the lock rules written with common/thread_annotations.h; the lock order
  # (VALDRY_ACQUIRED_BEFORE) only with -Wthread-safety-beta.
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(${target} PRIVATE -Wthread-safety -Wthread-safety-beta)
  endif()
  if(VALDRY_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
