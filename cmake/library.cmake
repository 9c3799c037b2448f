# libpwprotect: the service for other programs, made from the library's
# link set (pwlibrary: the service core and the library's own twins,
# cmake/posix.cmake) and its entry points. Only pwp_* leaves it (the
# version script); every symbol is bound at load and the tables made
# read-only then, as in the programs; nothing may stay undefined. Nettle is linked dynamically
# (LGPL, and its security updates reach every host), and so is the C++
# runtime, whatever PWPROTECT_STATIC_RUNTIME does for the programs.
find_library(NETTLE_SHARED_LIBRARY NAMES libnettle.so nettle REQUIRED)

add_library(pwprotect_shared SHARED
  src/library_api_posix.cpp
  src/library_calls_posix.cpp
  src/library_context_posix.cpp
  src/library_secrets_posix.cpp
  src/named_secrets_posix.cpp
)
set_target_properties(pwprotect_shared PROPERTIES
  OUTPUT_NAME pwprotect
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR}
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}
  LINK_DEPENDS ${PROJECT_SOURCE_DIR}/src/libpwprotect.map)
target_include_directories(pwprotect_shared PUBLIC
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>)
target_link_libraries(pwprotect_shared PRIVATE pwlibrary ${NETTLE_SHARED_LIBRARY})
target_link_options(pwprotect_shared PRIVATE
  -Wl,--version-script=${PROJECT_SOURCE_DIR}/src/libpwprotect.map
  -Wl,-z,now -Wl,-z,relro)
# Under a sanitizer its runtime may come from the program that loads the
# library (clang links it into programs only).
if(NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize")
  target_link_options(pwprotect_shared PRIVATE -Wl,--no-undefined)
endif()
add_dependencies(pwprotect_shared catalogs)
set_source_files_properties(src/library_api_posix.cpp PROPERTIES COMPILE_DEFINITIONS
  "PWPROTECT_VERSION=\"${PROJECT_VERSION}\";PWPROTECT_VERSION_MAJOR=${PROJECT_VERSION_MAJOR};PWPROTECT_VERSION_MINOR=${PROJECT_VERSION_MINOR};PWPROTECT_VERSION_PATCH=${PROJECT_VERSION_PATCH}")
# The helper it unseals sealed keys through lies beside it in the build tree.
add_dependencies(pwprotect_shared pwprotect-unseal)
