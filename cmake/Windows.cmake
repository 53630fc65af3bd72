# The Windows build: the camera filter glowlens.dll, its unit tests and the
# programs that test it inside a real DirectShow graph (under Wine in CI).
# The same filter sources as on Linux; the platform seams are the *_windows
# files, which use the system's COM, DirectShow, registry and sections.
# GoogleTest from Debian's sources, cross-built with our warnings left out.
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

add_compile_options(-Wall -Wextra)
if(VELORA_WERROR)
  add_compile_options(-Werror)
endif()
add_compile_definitions(UNICODE _UNICODE)
# A self-contained DLL: no libstdc++, libgcc or libwinpthread DLLs to ship.
add_link_options(-static -static-libgcc -static-libstdc++)

set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
include_directories(${CMAKE_SOURCE_DIR})
find_package(Threads REQUIRED)

add_library(velora_platform STATIC
  platform/app_data_dir.cc platform/clock_windows.cc platform/env.cc platform/folders_windows.cc platform/module_path_windows.cc platform/numparse.cc
  platform/text_windows.cc platform/thread_priority_windows.cc)
target_link_libraries(velora_platform PUBLIC Threads::Threads ole32 shell32)

add_library(velora_com STATIC platform/com/class_registry_windows.cc platform/com/com_windows.cc)
target_link_libraries(velora_com PUBLIC velora_platform ole32 oleaut32 uuid advapi32)

add_library(velora_dshow STATIC platform/dshow/capture_pin.cc platform/dshow/mediatype.cc)
target_link_libraries(velora_dshow PUBLIC velora_com strmiids)

add_library(velora_framebus_reader STATIC framebus/fault_guard_windows.cc framebus/framebus_reader.cc
  framebus/shared_section_windows.cc)
target_link_libraries(velora_framebus_reader PUBLIC velora_platform)
add_library(velora_framebus STATIC framebus/framebus_writer.cc)
target_link_libraries(velora_framebus PUBLIC velora_framebus_reader velora_platform)

add_library(glowlens_core STATIC
  filter/media_type.cc filter/module.cc filter/server.cc filter/stream_thread.cc filter/vcam_filter.cc
  filter/vcam_log.cc filter/vcam_pin.cc)
target_link_libraries(glowlens_core PUBLIC velora_framebus_reader velora_dshow velora_com velora_platform)

add_library(glowlens SHARED filter/glowlens.cc filter/glowlens.def)
set_target_properties(glowlens PROPERTIES PREFIX "" OUTPUT_NAME glowlens)
target_link_libraries(glowlens PRIVATE glowlens_core)

add_library(velora_test_env STATIC platform/scheduling_probe.cc platform/test_env_windows.cc)
target_link_libraries(velora_test_env PUBLIC Threads::Threads)
add_library(velora_test_registry STATIC platform/com/test_registry_windows.cc)
target_link_libraries(velora_test_registry PUBLIC velora_com velora_platform advapi32)

add_subdirectory(tests/windows)
