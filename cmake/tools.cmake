# The credential tools: pwprotect-secret and the helpers git and the
# container tools call. Unlike pwprotect and pwunprotect they are programs
# on the library: the named secrets come through libpwprotect's C interface
# (pwprotect_shared, libpwprotect.so.1), and the programs' set (pwprograms)
# gives them only the process set-up, the texts, the reports and the wiping
# containers. What the tools share is compiled once into pwtools.
add_library(pwtools STATIC
  src/messages_secret_tools.cpp
  src/secret_tool_support_posix.cpp
)
set_target_properties(pwtools PROPERTIES ${PWPROTECT_OBJECT_PROPERTIES})
target_link_libraries(pwtools PUBLIC pwprotect_shared pwprograms)

# Every symbol bound at start, as in the programs. The C++ runtime stays
# shared whatever PWPROTECT_STATIC_RUNTIME says: the library brings it into
# the process anyway, and one runtime is all a process should hold. Nothing
# of the static sets is exported to the library, so it keeps its own. They
# are named, not ALL: a sanitizer's static runtime (clang's) must stay
# visible to the library it instruments too.
set(PWPROTECT_TOOL_LINK_OPTIONS -Wl,-z,now -Wl,-z,relro
    -Wl,--exclude-libs=libpwtools.a:libpwprograms.a)

# The build tree's tools find the library beside them, by a build RPATH of
# $ORIGIN: a path of the build folder's own would end up in the linked
# image's build ID, and the package's tools would differ from build to
# build even after installing took the RPATH out.
# Installed where the system's loader does not look by itself (a prefix of
# one's own), they find it from their own folder.
file(RELATIVE_PATH PWPROTECT_LIB_FROM_BIN "/prefix/${CMAKE_INSTALL_BINDIR}"
     "/prefix/${CMAKE_INSTALL_LIBDIR}")
list(FIND CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES "${CMAKE_INSTALL_FULL_LIBDIR}" PWPROTECT_LIBDIR_IS_SYSTEM)
if(PWPROTECT_LIBDIR_IS_SYSTEM EQUAL -1 AND NOT IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(PWPROTECT_TOOL_INSTALL_RPATH "$ORIGIN/${PWPROTECT_LIB_FROM_BIN}")
else()
  set(PWPROTECT_TOOL_INSTALL_RPATH "")
endif()

# pwprotect_tool(NAME SOURCES...): the tool NAME made from SOURCES (its main
# among them) on pwtools, installed to the programs' folder, with its man
# page man/NAME.1 configured and installed like the programs' pages.
function(pwprotect_tool name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE pwtools)
  target_link_options(${name} PRIVATE ${PWPROTECT_TOOL_LINK_OPTIONS})
  set_target_properties(${name} PROPERTIES INSTALL_RPATH "${PWPROTECT_TOOL_INSTALL_RPATH}"
                        BUILD_RPATH_USE_ORIGIN ON ${PWPROTECT_OBJECT_PROPERTIES})
  add_dependencies(${name} catalogs)
  install(TARGETS ${name} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  configure_file(${PROJECT_SOURCE_DIR}/man/${name}.1 ${CMAKE_BINARY_DIR}/man/${name}.1 @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/man/${name}.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endfunction()

# The version line ends the tools' usage texts.
set_source_files_properties(src/messages_secret_tools.cpp PROPERTIES
  COMPILE_DEFINITIONS PWPROTECT_VERSION="${PROJECT_VERSION}")

pwprotect_tool(pwprotect-secret src/main_pwprotect_secret.cpp src/secret_verbs_posix.cpp)

# git-credential-pwprotect: git's credential-helper protocol on the named
# secrets.
set_source_files_properties(src/messages_git_credential.cpp PROPERTIES
  COMPILE_DEFINITIONS PWPROTECT_VERSION="${PROJECT_VERSION}")
pwprotect_tool(git-credential-pwprotect src/main_git_credential_pwprotect.cpp
  src/git_credential_helper_posix.cpp src/git_credential_protocol.cpp
  src/messages_git_credential.cpp)
# docker-credential-pwprotect, the helper docker, podman, skopeo and buildah
# call.
pwprotect_tool(docker-credential-pwprotect src/main_docker_credential_pwprotect.cpp
  src/docker_credential_verbs_posix.cpp src/docker_credential_protocol.cpp
  src/messages_docker_credential.cpp)
set_source_files_properties(src/messages_docker_credential.cpp PROPERTIES
  COMPILE_DEFINITIONS PWPROTECT_VERSION="${PROJECT_VERSION}")
