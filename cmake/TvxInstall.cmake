# What `cmake --install` ships: the shared library with its SONAME link and
# the core library it loads, the
# public header, a pkg-config file, a CMake package giving the imported
# target tevrix::device_library and, on Linux, udev rules for the readers.
# Every path inside is relative to the prefix, so the installed tree may move.
include(CMakePackageConfigHelpers)

# The packages carry the library's own version, TVX_LIBRARY_VERSION
# (cmake/TvxVersion.cmake); PROJECT_VERSION is the SOVERSION alone.

set(TVX_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tevrix_device_library)

# The link name and header only matter to programs built against the library.
install(TARGETS tevrix_device_library EXPORT tevrix_device_library_targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime NAMELINK_COMPONENT Development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT Development)

# The core library, which the library loads with it, beside it. Nothing links
# it but the library, so it has no link name; the package names it only for
# the library's sake.
install(TARGETS tevrix_device_library_core EXPORT tevrix_device_library_targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime NAMELINK_SKIP
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development)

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
# The interface only grows within one SOVERSION (no function or enumerator is
# removed or given a new meaning), so a request for an older version is
# served; a new SOVERSION will need a bound here.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/tevrix_device_library-config-version.cmake
  VERSION ${TVX_LIBRARY_VERSION}
  COMPATIBILITY AnyNewerVersion)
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

# The udev rules that give the logged-in user access to the readers. udev
# reads lib/udev/rules.d under /usr (without the multiarch part of the
# library directory); under another prefix they wait there to be copied to
# /etc/udev/rules.d.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(TVX_UDEV_RULES_DIR lib/udev/rules.d CACHE STRING
      "Where the udev rules for the readers are installed (relative to the prefix unless absolute)")
  install(FILES ${PROJECT_SOURCE_DIR}/udev/70-tevrix-readers.rules
    DESTINATION ${TVX_UDEV_RULES_DIR}
    COMPONENT Runtime)
endif()

# The README, which says among other things how to give users access to the
# readers on Linux: the host program names it when an open fails that way.
install(FILES ${PROJECT_SOURCE_DIR}/README.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR}
  COMPONENT Runtime)
