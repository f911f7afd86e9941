# Replay of a run's record (miramend --record): reading records (a library of
# its own, small enough for the fuzz target) and playing the unit's side.
add_library(miramend_unitsim_record STATIC
  ${CMAKE_CURRENT_LIST_DIR}/RunRecordReader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SerialReplayScript.cpp
  ${CMAKE_CURRENT_LIST_DIR}/UsbReplayScript.cpp
)
target_link_libraries(miramend_unitsim_record PUBLIC miramend_options miramend_base)

add_library(miramend_unitsim_replay STATIC
  ${CMAKE_CURRENT_LIST_DIR}/CommandLogTail.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ReplayPersonality.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SerialReplayServer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/UsbReplayServer.cpp
)
target_link_libraries(miramend_unitsim_replay PUBLIC miramend_unitsim_record miramend_unitsim_at91
  miramend_unitsim_usb
  miramend_unitsim_lib miramend_crypto miramend_base Threads::Threads)
