# The library's own version, TEVRIX_VERSION_* of the public header, read from
# there so that nothing can differ from it: the installed packages carry it,
# and the core library's one exported symbol is bound to it.
set(TVX_PUBLIC_HEADER ${PROJECT_SOURCE_DIR}/src/api/tevrixdevicelibrary.h)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${TVX_PUBLIC_HEADER})
set(TVX_LIBRARY_VERSION "")
foreach(part MAJOR MINOR PATCH)
  file(STRINGS ${TVX_PUBLIC_HEADER} line REGEX "^#define TEVRIX_VERSION_${part} +[0-9]+$")
  if(NOT line MATCHES "^#define TEVRIX_VERSION_${part} +([0-9]+)$")
    message(FATAL_ERROR "${TVX_PUBLIC_HEADER} defines no single TEVRIX_VERSION_${part}")
  endif()
  list(APPEND TVX_LIBRARY_VERSION ${CMAKE_MATCH_1})
endforeach()
list(JOIN TVX_LIBRARY_VERSION . TVX_LIBRARY_VERSION)
