# The dependency rule of the README, checked on every file's includes:
#   cmake -DSOURCE_DIR=<tree> -P check_includes.cmake
# Fails, naming each file and include, when an include points against the rule.
# Every top-level folder with code must have a rule here.

# Folder -> what its files may include (path prefixes; a folder's own files
# are always allowed, and so are includes without a folder, which are the
# file's neighbours).
set(components "console/;settings/;diag/;vcamreg/;gpu/;framebus/;platform/")
set(rule_platform "platform/")
set(rule_console ${components})
set(rule_settings ${components})
set(rule_diag ${components})
set(rule_vcamreg ${components})
set(rule_gpu ${components})
set(rule_framebus ${components})
# Velora starts the PipeWire camera through its launcher.
set(rule_host "host/;pwcam/launcher.h;${components}")
# glowlens links nothing else of Velora.
set(rule_filter "filter/;framebus/;platform/com/;platform/dshow/;platform/hresult.h;platform/version.h;platform/clock.h;"
  "platform/folders.h;platform/module_path.h;platform/test_env.h;platform/thread_priority.h;"
  "platform/scheduling_probe.h")
set(rule_pwcam "pwcam/;framebus/;platform/")
set(rule_tools "tools/;gpu/;framebus/;diag/;platform/")
set(rule_testing "testing/;host/;${components}")
# Benchmarks use anything but the tests.
set(rule_bench "bench/;testing/;host/;tools/;filter/;pwcam/;${components}")
set(rule_tests "tests/;testing/;host/;tools/;filter/;pwcam/;${components}")
# A component's own tests (*_test.cc) may also use the support in testing/.
set(rule_component_tests "testing/")
set(folders platform console settings diag vcamreg gpu framebus host filter pwcam tools testing bench tests)

if(NOT SOURCE_DIR)
  message(FATAL_ERROR "SOURCE_DIR is not set")
endif()

set(failures 0)
file(GLOB tops RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*)
foreach(top ${tops})
  if(NOT IS_DIRECTORY ${SOURCE_DIR}/${top} OR top MATCHES "^(build.*|cmake|docs|scripts|\\..*)$")
    continue()
  endif()
  file(GLOB_RECURSE code ${SOURCE_DIR}/${top}/*.cc ${SOURCE_DIR}/${top}/*.h)
  if(NOT code)
    continue()
  endif()
  list(FIND folders ${top} known)
  if(known EQUAL -1)
    message(NOTICE "${top}/ has code but no include rule in cmake/check_includes.cmake")
    math(EXPR failures "${failures} + 1")
    continue()
  endif()
  foreach(file ${code})
    if(file MATCHES "/node_modules/")
      continue()
    endif()
    set(rule ${top}/ ${rule_${top}})
    if(file MATCHES "_test\\.cc$")
      list(APPEND rule ${rule_component_tests})
    endif()
    file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line ${lines})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" target "${line}")
      if(NOT target MATCHES "/")
        continue()
      endif()
      set(allowed FALSE)
      foreach(prefix ${rule})
        string(LENGTH "${prefix}" n)
        string(SUBSTRING "${target}" 0 ${n} head)
        if(head STREQUAL prefix)
          set(allowed TRUE)
          break()
        endif()
      endforeach()
      if(NOT allowed)
        file(RELATIVE_PATH shown ${SOURCE_DIR} ${file})
        message(NOTICE "${shown}: #include \"${target}\" goes against the dependency rule of ${top}/")
        math(EXPR failures "${failures} + 1")
      endif()
    endforeach()
  endforeach()
endforeach()

if(failures GREATER 0)
  message(FATAL_ERROR "${failures} include(s) against the dependency rule")
endif()
message(STATUS "includes follow the dependency rule")
