# velora_test(<name> SOURCES <files...> [LIBS <libs...>] [LABELS <labels...>] [LOCK <resource>] [TIMEOUT <s>])
# One CTest entry per test program. Label "unit" marks tests that also run in the sanitizer pass.
function(velora_test name)
  cmake_parse_arguments(T "" "LOCK;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  if(VELORA_SANITIZE MATCHES address)
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/testing/lsan_library_init.cc)
  endif()
  add_test(NAME ${name} COMMAND ${name})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "VELORA_BIN_DIR=${CMAKE_BINARY_DIR}/bin;VELORA_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  if(T_LOCK)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK ${T_LOCK})
  endif()
endfunction()

# velora_embed(<target> <file> <symbol>): the file's bytes become
#   extern const unsigned char <symbol>[]; extern const size_t <symbol>_size;
# (the bytes are followed by one NUL that the size does not count).
function(velora_embed target file symbol)
  set(src ${CMAKE_CURRENT_SOURCE_DIR}/${file})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${symbol}_embed.cc)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DIN=${src} -DOUT=${out} -DSYM=${symbol} -P ${PROJECT_SOURCE_DIR}/cmake/embed.cmake
    DEPENDS ${src} ${PROJECT_SOURCE_DIR}/cmake/embed.cmake VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
