# Release packages. tools/release/package.py packs an installed component as a
# ZIP that is the same in every build of the same sources, with its symbols in
# a ZIP of their own and a THIRD-PARTY-NOTICES made from what its binaries
# contain. Packages land in ORV_PACKAGE_DIR, where scripts/release.sh takes
# them from; another package (the test bundle) packs its staged folder with
#   ${ORV_PACK_COMMAND} STAGE NAME ${ORV_PACKAGE_DIR}
find_program(ORV_PYTHON3 python3 REQUIRED)
set(ORV_PACKAGE_DIR ${CMAKE_BINARY_DIR}/package)
set(ORV_PACKAGE_SCRIPT ${CMAKE_SOURCE_DIR}/tools/release/package.py)
set(ORV_PACK_COMMAND ${ORV_PYTHON3} ${ORV_PACKAGE_SCRIPT} pack --build ${CMAKE_BINARY_DIR})

# The targets that 'all' builds in dir and below it.
function(orv_collect_all_targets dir out)
  get_property(excluded DIRECTORY ${dir} PROPERTY EXCLUDE_FROM_ALL)
  if(excluded)
    return()
  endif()
  set(found ${${out}})
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    get_target_property(skip ${t} EXCLUDE_FROM_ALL)
    if(NOT type STREQUAL "INTERFACE_LIBRARY" AND NOT skip)
      list(APPEND found ${t})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    orv_collect_all_targets(${sub} found)
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Called once at the end of the top-level list file: kit-zip packs the kit
# after building what 'all' builds, so that it takes whatever the kit installs.
function(orv_add_kit_zip_target)
  set(targets "")
  orv_collect_all_targets(${CMAKE_SOURCE_DIR} targets)
  add_custom_target(kit-zip
    COMMAND ${ORV_PYTHON3} ${ORV_PACKAGE_SCRIPT} kit ${CMAKE_BINARY_DIR} ${ORV_PACKAGE_DIR}
    COMMENT "Packing the kit and its symbols into ${ORV_PACKAGE_DIR}"
    USES_TERMINAL VERBATIM)
  add_dependencies(kit-zip ${targets})
endfunction()
