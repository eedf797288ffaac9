# The client kit: `cmake --install build --component kit`, and the target
# kit-zip (the ZIP, its symbols and notices). It runs on its own: nothing in it
# points into the source or build tree.
#   README.md, CHANGES.md   the kit's own guide and its change notes
#   LICENSE, THIRD-PARTY-NOTICES (written by the packing)
#   bin/      OrvWovApi.dll, wovctl.exe
#   include/  OrvWovApi.h            src/  OrvWovApi_i.c (and a C++ wrapper of it)
#   lib/      OrvWovApi.tlb, cmake/OrvWovApi/ (the package for find_package)
#   sample/   the sample client with its list file
#   cmake/    the kit's mingw-w64 toolchain file, to cross-build on Linux
#   runtime/  the C++ runtime DLLs of that compiler, for clients built without -static
#   vcodec/   the virtual codec: OrvVirtualCodec.dll (and its import library and
#             headers), vcodec-params.exe, VoxCapLib64.dll, machines/, data/
#   wine/     orv-prefix.sh, which makes a Wine prefix with all of it registered
#   doc/      the client guide, the trace catalogue, the virtual codec guide
include(CMakePackageConfigHelpers)

install(TARGETS OrvWovApi wovctl RUNTIME DESTINATION bin COMPONENT kit)
install(FILES ${ORV_GENERATED_DIR}/OrvWovApi.h DESTINATION include COMPONENT kit)
install(FILES ${ORV_GENERATED_DIR}/OrvWovApi_i.c ${CMAKE_CURRENT_LIST_DIR}/OrvWovApi_i.cpp
        DESTINATION src COMPONENT kit)
install(FILES ${ORV_GENERATED_DIR}/OrvWovApi.tlb DESTINATION lib COMPONENT kit)

write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/OrvWovApiConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/OrvWovApiConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/OrvWovApiConfigVersion.cmake
        DESTINATION lib/cmake/OrvWovApi COMPONENT kit)

install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/sample/sample_client.cpp
              ${CMAKE_CURRENT_SOURCE_DIR}/sample/CMakeLists.txt
              ${CMAKE_CURRENT_SOURCE_DIR}/common/utterance_end.h
        DESTINATION sample COMPONENT kit)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw64.cmake DESTINATION cmake COMPONENT kit)
install(FILES ${CMAKE_SOURCE_DIR}/cmake/toolchain-mingw64.cmake DESTINATION cmake
        RENAME mingw64-cross.cmake COMPONENT kit)

# The C++ runtime of the compiler that built the kit: our binaries link it in,
# a client built without -static imports these DLLs. The packing strips them
# as it strips ours, and their licences are in THIRD-PARTY-NOTICES.
foreach(dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
                  OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${path}" OR NOT EXISTS "${path}")
    message(FATAL_ERROR "The kit's runtime: ${CMAKE_CXX_COMPILER} knows no ${dll}")
  endif()
  file(REAL_PATH "${path}" path)
  install(FILES ${path} DESTINATION runtime COMPONENT kit)
endforeach()

install(TARGETS OrvVirtualCodec RUNTIME DESTINATION vcodec COMPONENT kit ARCHIVE DESTINATION vcodec/lib COMPONENT kit)
install(TARGETS vcodec_params voxcap RUNTIME DESTINATION vcodec COMPONENT kit)
install(FILES ${CMAKE_SOURCE_DIR}/sim/include/vcodec/vcodec.h
              ${CMAKE_SOURCE_DIR}/sim/include/vcodec/vcodec_components.h
              ${CMAKE_SOURCE_DIR}/sim/include/vcodec/machine_builder.h
        DESTINATION vcodec/include/vcodec COMPONENT kit)
file(GLOB ORV_KIT_MACHINES ${CMAKE_SOURCE_DIR}/sim/machines/*.json)
install(FILES ${ORV_KIT_MACHINES} DESTINATION vcodec/machines COMPONENT kit)
# The machines name their speech "../data/...", from their own folder.
install(FILES ${CMAKE_SOURCE_DIR}/sim/data/hey-orvane.wav DESTINATION vcodec/data COMPONENT kit)
install(PROGRAMS ${CMAKE_CURRENT_LIST_DIR}/orv-prefix.sh DESTINATION wine COMPONENT kit)

install(FILES ${CMAKE_CURRENT_LIST_DIR}/README.md ${CMAKE_CURRENT_LIST_DIR}/CHANGES.md ${CMAKE_SOURCE_DIR}/LICENSE
        DESTINATION . COMPONENT kit)
foreach(doc client-guide.md trace-catalogue.md virtual-codec.md)
  if(EXISTS ${CMAKE_SOURCE_DIR}/docs/${doc})
    install(FILES ${CMAKE_SOURCE_DIR}/docs/${doc} DESTINATION doc COMPONENT kit)
  endif()
endforeach()

# The ZIP, its symbols ZIP and THIRD-PARTY-NOTICES: tools/release/package.py
# packs whatever the rules above install (cmake/OrvRelease.cmake, target kit-zip).
