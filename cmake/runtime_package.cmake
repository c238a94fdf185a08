# The runtime package a source build makes from the programs it builds, in
# the program's folder (<build>/runtime), where a build run from there finds
# it: scripts/package-runtime.sh run at build time with every file given
# through pv_runtime_package_add().
#
#   pv_runtime_package_add(<package-runtime.sh option> <file> [<target making it>])
#       e.g. pv_runtime_package_add(--server ${PV_WHISPER_SERVER} whisper_server)
#   pv_runtime_package()   once, after every pv_runtime_package_add()
#
# The package is made again whenever one of its files or the script changes.

function(pv_runtime_package_add option file)
  set_property(GLOBAL APPEND PROPERTY PV_RUNTIME_PACKAGE_ARGS ${option} ${file})
  set_property(GLOBAL APPEND PROPERTY PV_RUNTIME_PACKAGE_FILES ${file})
  if(ARGC GREATER 2)
    set_property(GLOBAL APPEND PROPERTY PV_RUNTIME_PACKAGE_TARGETS ${ARGV2})
  endif()
endfunction()

function(pv_runtime_package)
  get_property(_args GLOBAL PROPERTY PV_RUNTIME_PACKAGE_ARGS)
  if(NOT _args)
    return()
  endif()
  get_property(_files GLOBAL PROPERTY PV_RUNTIME_PACKAGE_FILES)
  get_property(_targets GLOBAL PROPERTY PV_RUNTIME_PACKAGE_TARGETS)
  set(_manifest ${CMAKE_BINARY_DIR}/runtime/runtime-manifest.json)
  add_custom_command(OUTPUT ${_manifest}
    COMMAND ${CMAKE_SOURCE_DIR}/scripts/package-runtime.sh ${_args} --into ${CMAKE_BINARY_DIR}
    DEPENDS ${CMAKE_SOURCE_DIR}/scripts/package-runtime.sh ${_files} ${_targets}
    COMMENT "Packaging the local runtime into ${CMAKE_BINARY_DIR}/runtime"
    VERBATIM)
  add_custom_target(runtime_package ALL DEPENDS ${_manifest})
  # "--target parlovance" alone gives a program that can dictate.
  add_dependencies(parlovance runtime_package)
endfunction()
