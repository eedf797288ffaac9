# The test bundle: one ZIP (`cmake --build build --target test-bundle`, the
# file ORV_TEST_BUNDLE_ZIP) that runs the suite's own test programs on a
# Windows machine, or in a Wine prefix nothing has touched, where nothing is
# registered and nothing may be left behind. It keeps the build folder's
# layout, so that the tests find their files from where they run:
#   orv-test.exe, orv-test.json   the runner and its list of programs
#   README.txt, testing-on-windows.md, LICENSE, THIRD-PARTY-NOTICES
#   bin/        every test program and the programs they start, the DLL under
#               test, the virtual codec, wovctl, the demo, vcodec-params
#   voxcap*/    the capture library's builds (outside bin, as in the build)
#   test-data/  the machine descriptions and the speech they name
#   generated/  the type library the tests read
# Nothing of it is made by the default build: the target packs what the
# build made, stripped.

set(ORV_TEST_BUNDLE_NAME OrvWovApi-tests-${PROJECT_VERSION}-win64 CACHE INTERNAL "The test bundle's folder in its ZIP")
set(ORV_TEST_BUNDLE_ZIP ${CMAKE_BINARY_DIR}/package/${ORV_TEST_BUNDLE_NAME}.zip CACHE INTERNAL "The test bundle")
set(stage ${CMAKE_BINARY_DIR}/test-bundle)

# Every executable and DLL that the folders define, with the folder it lands
# in (bin, or a folder of its own such as voxcap).
function(orv_bundle_targets dir out)
  get_property(found DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    orv_bundle_targets(${sub} more)
    list(APPEND found ${more})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

set(targets "")
foreach(dir src sim tools tests)
  orv_bundle_targets(${CMAKE_SOURCE_DIR}/${dir} more)
  list(APPEND targets ${more})
endforeach()
# The kit's sample is the kit's; the runner sits at the top.
list(REMOVE_ITEM targets orv_sample_client orv_test)
set(files "")
set(packed "")
foreach(t IN LISTS targets)
  get_target_property(type ${t} TYPE)
  if(NOT type STREQUAL "EXECUTABLE" AND NOT type STREQUAL "SHARED_LIBRARY")
    continue()
  endif()
  get_target_property(folder ${t} RUNTIME_OUTPUT_DIRECTORY)
  if(folder)
    file(RELATIVE_PATH folder ${CMAKE_BINARY_DIR} ${folder})
  else()
    set(folder bin)
  endif()
  string(APPEND files "$<TARGET_FILE:${t}>|${folder}/$<TARGET_FILE_NAME:${t}>\n")
  list(APPEND packed ${t})
endforeach()
string(APPEND files "$<TARGET_FILE:orv_test>|$<TARGET_FILE_NAME:orv_test>\n")
foreach(copy IN LISTS test_data_files)
  file(RELATIVE_PATH relative ${CMAKE_BINARY_DIR} ${copy})
  string(APPEND files "${copy}|${relative}\n")
endforeach()
string(APPEND files "${ORV_GENERATED_DIR}/OrvWovApi.tlb|generated/OrvWovApi.tlb\n")
string(APPEND files "${CMAKE_CURRENT_LIST_DIR}/README.txt|README.txt\n")
string(APPEND files "${CMAKE_SOURCE_DIR}/docs/testing-on-windows.md|testing-on-windows.md\n")

# The runner's list of programs, from what orv_add_gtest noted of each.
get_property(programs GLOBAL PROPERTY ORV_BUNDLE_PROGRAMS)
set(entries "")
foreach(p IN LISTS programs)
  get_target_property(timeout ${p} ORV_BUNDLE_TIMEOUT)
  get_target_property(exclusive ${p} ORV_BUNDLE_EXCLUSIVE)
  get_target_property(labels ${p} ORV_BUNDLE_LABELS)
  set(exclusive_json false)
  if(exclusive)
    set(exclusive_json true)
  endif()
  set(labels_json "")
  foreach(l IN LISTS labels)
    if(labels_json)
      string(APPEND labels_json ", ")
    endif()
    string(APPEND labels_json "\"${l}\"")
  endforeach()
  if(entries)
    string(APPEND entries ",\n")
  endif()
  string(APPEND entries "    {\"name\": \"$<TARGET_FILE_BASE_NAME:${p}>\", \"timeout\": ${timeout}, "
                        "\"exclusive\": ${exclusive_json}, \"labels\": [${labels_json}]}")
endforeach()
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/test-bundle-input/orv-test.json CONTENT
"{
  \"version\": \"${PROJECT_VERSION}\",
  \"folders\": [\"bin\", \"voxcap\", \"voxcap-nopeak\", \"voxcap-withhelper\", \"test-data\", \"generated\"],
  \"programs\": [
${entries}
  ]
}
")
string(APPEND files "${CMAKE_BINARY_DIR}/test-bundle-input/orv-test.json|orv-test.json\n")

file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/test-bundle-input/files.txt CONTENT "${files}")
# Packed as the release packs the kit (cmake/OrvRelease.cmake): every image
# stripped, with its debug information in the symbols ZIP beside the bundle;
# LICENSE and THIRD-PARTY-NOTICES, the notices made from what the binaries
# contain; the same bytes from the same build.
add_custom_command(OUTPUT ${ORV_TEST_BUNDLE_ZIP}
  COMMAND ${CMAKE_COMMAND} -DFILES=${CMAKE_BINARY_DIR}/test-bundle-input/files.txt -DSTAGE=${stage}
          -DNAME=${ORV_TEST_BUNDLE_NAME} -P ${CMAKE_CURRENT_LIST_DIR}/make_bundle.cmake
  COMMAND ${ORV_PACK_COMMAND} ${stage}/${ORV_TEST_BUNDLE_NAME} ${ORV_TEST_BUNDLE_NAME} ${ORV_PACKAGE_DIR}
  DEPENDS ${packed} orv_test orv_test_data ${test_data_files} ${ORV_GENERATED_DIR}/OrvWovApi.tlb
          ${CMAKE_BINARY_DIR}/test-bundle-input/files.txt ${CMAKE_BINARY_DIR}/test-bundle-input/orv-test.json
          ${CMAKE_CURRENT_LIST_DIR}/README.txt ${CMAKE_SOURCE_DIR}/docs/testing-on-windows.md
          ${CMAKE_CURRENT_LIST_DIR}/make_bundle.cmake ${ORV_PACKAGE_SCRIPT}
  COMMENT "Packing the test bundle ${ORV_TEST_BUNDLE_ZIP}"
  VERBATIM)
add_custom_target(test-bundle DEPENDS ${ORV_TEST_BUNDLE_ZIP})
