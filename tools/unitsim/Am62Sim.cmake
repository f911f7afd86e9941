# The emulated USB bus (umockdev) and the AM62 personalities of the unit
# simulator, as their own library so that tests and benchmarks can host a
# unit in process. Included from this folder's CMakeLists.txt after
# miramend_unitsim_lib (flash model, option table).
pkg_check_modules(UMOCKDEV REQUIRED IMPORTED_TARGET umockdev-1.0)
add_library(miramend_unitsim_usb STATIC
  ${CMAKE_CURRENT_LIST_DIR}/Am62Personality.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Am62Unit.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DfuDeviceModel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/UmockdevUsbBus.cpp
)
target_link_libraries(miramend_unitsim_usb PUBLIC miramend_unitsim_lib miramend_dfu miramend_hardware miramend_base
  miramend_options PkgConfig::UMOCKDEV Threads::Threads)
