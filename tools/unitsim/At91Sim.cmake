# The AT91 unit model of the simulator (controller kinds, registers, applet
# engine over the flash model) and its personality, as a library so that
# tests and benchmarks can host a unit in process.
add_library(miramend_unitsim_at91 STATIC
  ${CMAKE_CURRENT_LIST_DIR}/At91Controller.cpp
  ${CMAKE_CURRENT_LIST_DIR}/At91Personality.cpp
  ${CMAKE_CURRENT_LIST_DIR}/At91Unit.cpp
)
target_link_libraries(miramend_unitsim_at91 PUBLIC miramend_unitsim_lib miramend_options miramend_base)
