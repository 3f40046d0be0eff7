# qoro_subsystem(NAME): a static library qoro_NAME of every .cpp under
# src/NAME/. The libraries are linked whole into Qoro.so and linked directly
# into the tests, which need the symbols that Qoro.so keeps hidden.
set(QORO_SUBSYSTEM_LIBS "" CACHE INTERNAL "")
function(qoro_subsystem name)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    set(sources ${CMAKE_CURRENT_BINARY_DIR}/empty.cpp)
    file(WRITE ${sources} "")
  endif()
  add_library(qoro_${name} STATIC ${sources})
  target_link_libraries(qoro_${name} PUBLIC qoro_options)
  if(QORO_BUILD_FUZZ)
    # Coverage feedback for libFuzzer. Programs that are not fuzz targets
    # link fine too: the coverage hooks are weak without the fuzzer.
    target_compile_options(qoro_${name} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
  set(QORO_SUBSYSTEM_LIBS ${QORO_SUBSYSTEM_LIBS} qoro_${name} CACHE INTERNAL "")
endfunction()
