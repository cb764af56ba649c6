# Everything cmake --install and the packages put in place.  The tools and
# their documents are the component the packages hold; the simulated board
# is installed only on request, privately, and never packaged.

# A private install's tools find the simulated library by the absolute path
# of the prefix configured: installed under another, they would find none.
# DESTDIR, a staging root, is free.
if(HW_INSTALL_SIM)
  install(CODE "
    if(NOT CMAKE_INSTALL_PREFIX STREQUAL \"${CMAKE_INSTALL_PREFIX}\")
      message(FATAL_ERROR \"these tools find the simulated library in ${hw_gpio_runpath}: \"
        \"configure with -DCMAKE_INSTALL_PREFIX=\${CMAKE_INSTALL_PREFIX} to install there\")
    endif()" COMPONENT tools)
endif()
install(TARGETS ${HW_TOOLS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)

set(hw_pages ${HW_TOOLS})
list(TRANSFORM hw_pages REPLACE "(.+)" "${PROJECT_BINARY_DIR}/man/\\1.1.gz")
install(FILES ${hw_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
install(FILES ${PROJECT_BINARY_DIR}/man/hw-tools.7.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man7 COMPONENT tools)

install(FILES packaging/copyright ${PROJECT_BINARY_DIR}/packaging/changelog.gz packaging/README docs/wiring.svg
  DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT tools)
# What a Pi user copies, as documents: nothing here is enabled or run, and the
# script is not executable until installed where the service runs it.
install(FILES examples/distance.sh examples/home-assistant.yaml
    examples/hw-pins.service examples/hw-range.service examples/hw-range.timer
    examples/mqtt.sh examples/hw-tools.env examples/hw-mqtt.service
    examples/hw-mqtt-state.service examples/hw-mqtt-state.timer
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT tools)

# For trying the tools on a machine without the real library: in a private
# directory, where only the tools built with it look.
if(HW_INSTALL_SIM)
  install(TARGETS wiringPi LIBRARY DESTINATION ${HW_SIM_LIBDIR} COMPONENT sim)
  install(TARGETS hw_sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT sim)
  install(FILES ${PROJECT_BINARY_DIR}/man/hw_sim.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT sim)
endif()

# hw_range's measurement lock, made at boot by systemd-tmpfiles.
install(FILES packaging/hw-tools.tmpfiles DESTINATION lib/tmpfiles.d
  RENAME hw-tools.conf COMPONENT tools)
