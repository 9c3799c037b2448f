# What a program that uses libpwprotect installs against: the shared library
# and its links, the header, a pkg-config file, a CMake config package
# (find_package(pwprotect 1) gives pwprotect::pwprotect) and the section 3
# man pages. The unseal helper the library runs is installed beside its
# target (cmake/posix.cmake).
# Only where the library is built (POSIX).
if(WIN32)
  return()
endif()
include(CMakePackageConfigHelpers)

set(PWPROTECT_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/pwprotect)

if(TARGET pwprotect_shared)
  # The .so.1.0.0 file and the .so.1 link run programs; the bare .so link is
  # what a build links against (the -dev package's part).
  install(TARGETS pwprotect_shared
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_SKIP COMPONENT runtime)
  install(TARGETS pwprotect_shared
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_ONLY COMPONENT development)
endif()

install(FILES ${PROJECT_SOURCE_DIR}/include/pwprotect/pwprotect.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/pwprotect COMPONENT development)

# pkg-config. Where the library and header folders lie below the prefix (the
# usual case), the prefix is found from the .pc file's own folder
# (${pcfiledir}) and the folders from it, so the file is right wherever the
# tree is installed: cmake --install --prefix, a DESTDIR, or a tree moved
# whole. A folder configured absolute is written as it is.
if(NOT IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" AND NOT IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  file(RELATIVE_PATH PWPROTECT_PC_UP "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
  string(REGEX REPLACE "/$" "" PWPROTECT_PC_UP "${PWPROTECT_PC_UP}")
  set(PWPROTECT_PC_PREFIX "\${pcfiledir}/${PWPROTECT_PC_UP}")
  set(PWPROTECT_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(PWPROTECT_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(PWPROTECT_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(PWPROTECT_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
  set(PWPROTECT_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
endif()
configure_file(${PROJECT_SOURCE_DIR}/pwprotect.pc.in pwprotect.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/pwprotect.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/pwprotectConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/pwprotectConfig.cmake
  INSTALL_DESTINATION ${PWPROTECT_CMAKE_PACKAGE_DIR}
  PATH_VARS CMAKE_INSTALL_LIBDIR CMAKE_INSTALL_INCLUDEDIR)
# Interface version 1 takes every 1.x; 2 would be another library.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/pwprotectConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/pwprotectConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/pwprotectConfigVersion.cmake
  DESTINATION ${PWPROTECT_CMAKE_PACKAGE_DIR} COMPONENT development)

# Section 3: every page there is, put through the same step as section 1's.
file(GLOB PWPROTECT_MAN3_PAGES RELATIVE ${PROJECT_SOURCE_DIR}/man
  CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/man/*.3)
foreach(page ${PWPROTECT_MAN3_PAGES})
  configure_file(${PROJECT_SOURCE_DIR}/man/${page} man/${page} @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/man/${page}
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT development)
endforeach()

# The installed tree as its users build against it (tests/install_consumers_test.sh).
if(PWPROTECT_TESTS AND TARGET pwprotect_shared)
  add_test(NAME Install.Consumers
    COMMAND ${PROJECT_SOURCE_DIR}/tests/install_consumers_test.sh ${PROJECT_BINARY_DIR}
            ${PROJECT_SOURCE_DIR} $<TARGET_FILE:pwprotect> $<TARGET_FILE:pwunprotect>
            ${CMAKE_INSTALL_LIBDIR} ${CMAKE_INSTALL_LIBEXECDIR})
  set_tests_properties(Install.Consumers PROPERTIES LABELS system SKIP_RETURN_CODE 77)
endif()
