# The AT91 unit model of the simulator (controller kinds, registers, applet
# engine over the flash model) and its personality, as a library so that
# tests and benchmarks can host a unit in process.
add_library(miramend_unitsim_at91 STATIC
  ${CMAKE_CURRENT_LIST_DIR}/At91Controller.cpp
  ${CMAKE_CURRENT_LIST_DIR}/At91Personality.cpp
  ${CMAKE_CURRENT_LIST_DIR}/At91Unit.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ChildCommand.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DramController.cpp
  ${CMAKE_CURRENT_LIST_DIR}/EmulatedUsbTty.cpp
)
target_link_libraries(miramend_unitsim_at91 PUBLIC miramend_unitsim_lib miramend_options miramend_base)
# The USB serial port in an emulated machine (umockdev); the package is
# looked up by Am62Sim.cmake, included after this file.
target_link_libraries(miramend_unitsim_at91 PRIVATE PkgConfig::UMOCKDEV Threads::Threads)
