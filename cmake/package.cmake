# The Debian package (`cpack -G DEB` in the build folder). Velora finds
# glowlens.so and regsvr32 next to its own file (through /proc/self/exe,
# which resolves links), so every program lives in /usr/libexec/velora and
# the commands users type are links in /usr/bin. (Below /usr/lib, cpack would
# add ldconfig scripts for glowlens.so, a plugin no one links, and with them
# a record that outlives `dpkg -r`.)
include(GNUInstallDirs)

set(VELORA_PROGRAM_DIR libexec/velora)
set(velora_programs Velora regsvr32 beauty_bench color_check framebus_dump)
list(APPEND velora_programs velora-pwcam)  # the PipeWire camera, once it is built
# Commands on the PATH; regsvr32 stays private (Wine users have their own).
set(velora_commands Velora beauty_bench color_check framebus_dump velora-pwcam)

foreach(program ${velora_programs})
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${VELORA_PROGRAM_DIR})
  endif()
endforeach()
install(TARGETS glowlens LIBRARY DESTINATION ${VELORA_PROGRAM_DIR})
foreach(command ${velora_commands})
  if(TARGET ${command})
    install(CODE "
      file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin\")
      file(CREATE_LINK ../${VELORA_PROGRAM_DIR}/${command} \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/${command}\" SYMBOLIC)")
  endif()
endforeach()
install(FILES packaging/velora.desktop DESTINATION share/applications)
install(FILES packaging/velora.svg DESTINATION share/icons/hicolor/scalable/apps)
install(FILES README.md DESTINATION share/doc/velora)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velora)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Velora: local beauty-filter virtual camera")
set(CPACK_PACKAGE_DESCRIPTION "Velora reads a webcam, runs every frame through a beauty filter (skin
smoothing, whitening, ruddy tint, sharpening) and offers the result as a camera
to other programs. A web console on 127.0.0.1 steers the filter live.")
set(CPACK_PACKAGE_CONTACT "Velora developers <velora@localhost>")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
# Libraries the programs link are found by dpkg-shlibdeps; what they load at
# run time is named here: GStreamer's camera and conversion plugins, the
# browser opener, a Vulkan driver for the GPU backend, the H.264 decoder for
# webcams that send only H.264, and the PipeWire source for cameras that only
# PipeWire offers.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "gstreamer1.0-plugins-base, gstreamer1.0-plugins-good")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils, mesa-vulkan-drivers, gstreamer1.0-libav, gstreamer1.0-pipewire")
include(CPack)
