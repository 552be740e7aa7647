# macOS only, included by the top-level CMakeLists.txt after vesk-audiotap is
# defined: checks the deployment target and signs the tool after every link
# (hardened runtime, the entitlements beside this file). The deployment target
# and the architectures have to be set before project(); the "macos" and
# "macos-universal" presets do that.

set(VESK_CODESIGN_IDENTITY "-" CACHE STRING
  "Identity that signs vesk-audiotap; \"-\" signs ad hoc")

# Process taps exist from macOS 14.2 on.
if(CMAKE_OSX_DEPLOYMENT_TARGET AND CMAKE_OSX_DEPLOYMENT_TARGET VERSION_LESS 14.2)
  message(FATAL_ERROR
    "vesk-audiotap needs CMAKE_OSX_DEPLOYMENT_TARGET 14.2 or later "
    "(now ${CMAKE_OSX_DEPLOYMENT_TARGET}); use the macos preset")
endif()

find_program(VESK_CODESIGN codesign REQUIRED)

add_custom_command(TARGET vesk-audiotap POST_BUILD
  COMMAND ${VESK_CODESIGN} --force --options runtime --timestamp=none
          --entitlements ${CMAKE_CURRENT_LIST_DIR}/vesk-audiotap.entitlements
          --sign ${VESK_CODESIGN_IDENTITY}
          $<TARGET_FILE:vesk-audiotap>
  COMMENT "Signing vesk-audiotap (identity ${VESK_CODESIGN_IDENTITY})"
  VERBATIM)
