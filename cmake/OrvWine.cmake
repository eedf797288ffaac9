# The Wine prefix of the build and the runner through which CTest starts every
# Windows program of the build.
set(ORV_WINE_BIN_DIR /usr/lib/wine CACHE PATH "Folder of wine64 and wineserver")
find_program(ORV_WINE64 wine64 PATHS ${ORV_WINE_BIN_DIR} NO_DEFAULT_PATH REQUIRED)
find_program(ORV_WINESERVER wineserver PATHS ${ORV_WINE_BIN_DIR} NO_DEFAULT_PATH REQUIRED)

set(ORV_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
set(ORV_WINEPREFIX_SCRIPT ${CMAKE_SOURCE_DIR}/cmake/wineprefix.sh)
# A prefix that nothing but 'wineboot -i' has touched, made on first use by
# 'wineprefix.sh fresh' and copied for tests that must run where nothing is
# registered.
set(ORV_PRISTINE_PREFIX ${CMAKE_BINARY_DIR}/wineprefix-pristine)
configure_file(${CMAKE_SOURCE_DIR}/cmake/wine-run.sh.in ${CMAKE_BINARY_DIR}/wine-run.sh
               @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
               WORLD_READ WORLD_EXECUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run.sh)

# DLLs registered in the prefix, in this order; components add themselves with
# orv_register_in_prefix().
set_property(GLOBAL PROPERTY ORV_PREFIX_DLLS "")
function(orv_register_in_prefix target)
  set_property(GLOBAL APPEND PROPERTY ORV_PREFIX_DLLS ${target})
endfunction()

# Called once at the end of the top-level list file: the target that sets up
# the prefix once everything it registers is built.
function(orv_add_prefix_target)
  if(NOT ORV_SETUP_WINEPREFIX)
    add_custom_target(wineprefix) # what depends on the prefix builds without it
    return()
  endif()
  get_property(targets GLOBAL PROPERTY ORV_PREFIX_DLLS)
  set(files "")
  foreach(t IN LISTS targets)
    list(APPEND files $<TARGET_FILE_NAME:${t}>)
  endforeach()
  add_custom_command(
    OUTPUT ${ORV_WINEPREFIX}/.orv-ready
    COMMAND ${CMAKE_COMMAND} -E env WINE_BIN_DIR=${ORV_WINE_BIN_DIR}
            ${ORV_WINEPREFIX_SCRIPT} create ${ORV_WINEPREFIX} ${CMAKE_RUNTIME_OUTPUT_DIRECTORY} ${files}
    DEPENDS ${targets} ${ORV_WINEPREFIX_SCRIPT}
    COMMENT "Setting up the Wine prefix and registering ${targets}"
    VERBATIM)
  add_custom_target(wineprefix ALL DEPENDS ${ORV_WINEPREFIX}/.orv-ready)
endfunction()
