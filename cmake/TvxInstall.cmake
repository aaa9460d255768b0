# What `cmake --install` ships: the shared library with its SONAME link, the
# public header, a pkg-config file and a CMake package giving the imported
# target tevrix::device_library. Every path inside is relative to the prefix,
# so the installed tree may move.
include(CMakePackageConfigHelpers)

set(TVX_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tevrix_device_library)

# The link name and header only matter to programs built against the library.
install(TARGETS tevrix_device_library EXPORT tevrix_device_library_targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime NAMELINK_COMPONENT Development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT Development)

# hidapi, libarchive, zlib and fmt are linked into the shared library
# privately: a program built against it needs the library alone, so the
# package looks for nothing else.
install(EXPORT tevrix_device_library_targets
  NAMESPACE tevrix::
  FILE tevrix_device_library-targets.cmake
  DESTINATION ${TVX_CMAKE_PACKAGE_DIR}
  COMPONENT Development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/tevrix_device_library-config.cmake.in
  ${PROJECT_BINARY_DIR}/tevrix_device_library-config.cmake
  INSTALL_DESTINATION ${TVX_CMAKE_PACKAGE_DIR})
# A new major version is a new SOVERSION: an incompatible library.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/tevrix_device_library-config-version.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/tevrix_device_library-config.cmake
              ${PROJECT_BINARY_DIR}/tevrix_device_library-config-version.cmake
  DESTINATION ${TVX_CMAKE_PACKAGE_DIR}
  COMPONENT Development)

# pkg-config finds the prefix from where the file lies (${pcfiledir}), unless
# the library directory was given as an absolute path.
set(TVX_PC_LIBDIR ${CMAKE_INSTALL_LIBDIR})
if(IS_ABSOLUTE "${TVX_PC_LIBDIR}")
  set(TVX_PC_PREFIX ${CMAKE_INSTALL_PREFIX})
else()
  file(RELATIVE_PATH TVX_PC_PREFIX_FROM_PCDIR /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
  string(REGEX REPLACE "/$" "" TVX_PC_PREFIX_FROM_PCDIR "${TVX_PC_PREFIX_FROM_PCDIR}")
  set(TVX_PC_PREFIX "\${pcfiledir}/${TVX_PC_PREFIX_FROM_PCDIR}")
  set(TVX_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(TVX_PC_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR})
else()
  set(TVX_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/tevrix_device_library.pc.in
  ${PROJECT_BINARY_DIR}/tevrix_device_library.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/tevrix_device_library.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT Development)
