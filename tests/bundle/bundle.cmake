# The test bundle: one ZIP (`cmake --build build --target test-bundle`, the
# file ORV_TEST_BUNDLE_ZIP) that runs the suite's own test programs on a
# Windows machine, or in a Wine prefix nothing has touched, where nothing is
# registered and nothing may be left behind. It keeps the build folder's
# layout, so that the tests find their files from where they run:
#   orv-test.exe, orv-test.json   the runner and its list of programs
#   README.txt, testing-on-windows.md, THIRD-PARTY-NOTICES.txt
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

# THIRD-PARTY-NOTICES.txt: what the bundle carries from others. The release's
# notices mechanism takes its place by setting ORV_TEST_BUNDLE_NOTICES to the
# file it makes; until then the notices are the licences of what the binaries
# link in (GoogleTest into the tests; CLI11 and nlohmann-json into the tools,
# the runner and the virtual codec; the mingw-w64 runtime and GCC's runtime
# libraries into every binary), from the Debian packages that built them.
if(NOT ORV_TEST_BUNDLE_NOTICES)
  set(notices "")
  foreach(entry "GoogleTest|googletest" "CLI11|libcli11-dev" "JSON for Modern C++ (nlohmann-json)|nlohmann-json3-dev"
                "mingw-w64 runtime (CRT, winpthreads)|mingw-w64-x86-64-dev"
                "GCC runtime libraries (libgcc, libstdc++), GPL with the GCC Runtime Library Exception|gcc-mingw-w64-base")
    string(REPLACE "|" ";" parts "${entry}")
    list(GET parts 0 title)
    list(GET parts 1 package)
    if(EXISTS /usr/share/doc/${package}/copyright)
      list(APPEND notices "${title}|/usr/share/doc/${package}/copyright")
    else()
      message(WARNING "The test bundle's notices: no /usr/share/doc/${package}/copyright for ${title}")
    endif()
  endforeach()
  set(notices_file ${CMAKE_BINARY_DIR}/test-bundle-input/THIRD-PARTY-NOTICES.txt)
  list(JOIN notices "\n" notices_lines)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/test-bundle-input/notices.txt CONTENT "${notices_lines}\n")
  add_custom_command(OUTPUT ${notices_file}
    COMMAND ${CMAKE_COMMAND} -DNOTICES=${CMAKE_BINARY_DIR}/test-bundle-input/notices.txt -DOUT=${notices_file}
            -P ${CMAKE_CURRENT_LIST_DIR}/make_notices.cmake
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/make_notices.cmake ${CMAKE_BINARY_DIR}/test-bundle-input/notices.txt
    COMMENT "The test bundle's third-party notices" VERBATIM)
  set(ORV_TEST_BUNDLE_NOTICES ${notices_file})
endif()
string(APPEND files "${ORV_TEST_BUNDLE_NOTICES}|THIRD-PARTY-NOTICES.txt\n")

file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/test-bundle-input/files.txt CONTENT "${files}")
add_custom_command(OUTPUT ${ORV_TEST_BUNDLE_ZIP}
  COMMAND ${CMAKE_COMMAND} -DFILES=${CMAKE_BINARY_DIR}/test-bundle-input/files.txt -DSTAGE=${stage}
          -DNAME=${ORV_TEST_BUNDLE_NAME} -DZIP=${ORV_TEST_BUNDLE_ZIP} -DSTRIP=${CMAKE_STRIP}
          -P ${CMAKE_CURRENT_LIST_DIR}/make_bundle.cmake
  DEPENDS ${packed} orv_test orv_test_data ${test_data_files} ${ORV_GENERATED_DIR}/OrvWovApi.tlb
          ${CMAKE_BINARY_DIR}/test-bundle-input/files.txt ${CMAKE_BINARY_DIR}/test-bundle-input/orv-test.json
          ${ORV_TEST_BUNDLE_NOTICES} ${CMAKE_CURRENT_LIST_DIR}/README.txt ${CMAKE_SOURCE_DIR}/docs/testing-on-windows.md
          ${CMAKE_CURRENT_LIST_DIR}/make_bundle.cmake
  COMMENT "Packing the test bundle ${ORV_TEST_BUNDLE_ZIP}"
  VERBATIM)
add_custom_target(test-bundle DEPENDS ${ORV_TEST_BUNDLE_ZIP})
