# The POSIX half: the project's own data-protection service on Nettle.
find_path(NETTLE_INCLUDE_DIR nettle/hmac.h REQUIRED)
# Only the TSS2 headers: the libraries are loaded with dlopen when a sealed
# key is met (Debian libtss2-dev to build, libtss2-sys1, libtss2-mu0 and
# libtss2-tctildr0 to run).
find_path(TSS2_INCLUDE_DIR tss2/tss2_sys.h REQUIRED)
# Nettle and the C++ runtime are linked in: loading and relocating
# libstdc++ at every start cost more than the whole run of a short line.
if(PWPROTECT_STATIC_RUNTIME)
  find_library(NETTLE_LIBRARY NAMES libnettle.a nettle REQUIRED)
  set(PWPROTECT_PROGRAM_LINK_OPTIONS -static-libstdc++ -static-libgcc)
else()
  find_library(NETTLE_LIBRARY nettle REQUIRED)
endif()
# Every symbol bound at start (and the tables made read-only then): the lazy
# binder saves the vector registers on the unlocked stack at a program's first
# call of a library function, and those registers may hold a piece of a key
# that was just copied.
list(APPEND PWPROTECT_PROGRAM_LINK_OPTIONS -Wl,-z,now -Wl,-z,relro)

# The core's POSIX half: the blob, the keys and where they are, the store.
target_sources(pwservice PRIVATE
  src/access_acl_posix.cpp
  src/crypto_nettle.cpp
  src/data_protection_posix.cpp
  src/dpapi_blob.cpp
  src/key_credential_posix.cpp
  src/key_export.cpp
  src/key_location_posix.cpp
  src/key_store_posix.cpp
  src/language_posix.cpp
  src/safe_walk_posix.cpp
  src/sealed_key_file_posix.cpp
  src/service_core_posix.cpp
  src/service_environment_posix.cpp
  src/store_files_posix.cpp
  src/unseal_answer.cpp
  src/user_database_posix.cpp
)
# The programs' own: their process, key administration, the TPM in process.
target_sources(pwprograms PRIVATE
  src/charset_posix.cpp
  src/key_store_changes_posix.cpp
  src/keys_command_posix.cpp
  src/language_programs_posix.cpp
  src/messages_keys_posix.cpp
  src/output_check_posix.cpp
  src/platform_posix.cpp
  src/secure_memory_programs_posix.cpp
  src/terminal_posix.cpp
  src/tpm_connection_posix.cpp
  src/tpm_library_posix.cpp
  src/tpm_session_posix.cpp
  src/tpm_use_programs_posix.cpp
  src/tpm_watchdog_posix.cpp
)
# The library's own twins, and the way to the unseal helper; the shared
# library adds its entry points (cmake/library.cmake).
pwprotect_link_set(pwlibrary
  src/language_library_posix.cpp
  src/secret_arena_posix.cpp
  src/secure_memory_library_posix.cpp
  src/tpm_helper_posix.cpp
  src/tpm_use_library_posix.cpp
)

# The installed catalogs; the build tree's lie beside its programs.
set_source_files_properties(src/language_programs_posix.cpp PROPERTIES
  COMPILE_DEFINITIONS PWPROTECT_LOCALEDIR="${CMAKE_INSTALL_FULL_LOCALEDIR}")
foreach(set pwservice pwprograms pwlibrary)
  target_include_directories(${set} PRIVATE ${NETTLE_INCLUDE_DIR} ${TSS2_INCLUDE_DIR})
endforeach()
target_link_libraries(pwprograms PUBLIC ${CMAKE_DL_LIBS} ${NETTLE_LIBRARY})
# The library takes Nettle as a shared library whatever the programs do
# (cmake/library.cmake says why).
find_library(NETTLE_SHARED_LIBRARY NAMES libnettle.so nettle REQUIRED)
target_link_libraries(pwlibrary PUBLIC ${CMAKE_DL_LIBS} ${NETTLE_SHARED_LIBRARY})

# The unseal helper: where the library looks for it when it is not beside
# the library itself. First the libexec folder as it lies from the library
# folder when both are below the prefix ("../libexec", or "." where the
# helper goes below the library folder), so that an install under another
# prefix (cmake --install --prefix) finds its own; then the one configured.
set(PWPROTECT_LIBEXEC_FROM_LIBDIR "")
if(NOT IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" AND NOT IS_ABSOLUTE "${CMAKE_INSTALL_LIBEXECDIR}")
  file(RELATIVE_PATH PWPROTECT_LIBEXEC_FROM_LIBDIR "/prefix/${CMAKE_INSTALL_LIBDIR}"
       "/prefix/${CMAKE_INSTALL_LIBEXECDIR}")
  if(PWPROTECT_LIBEXEC_FROM_LIBDIR STREQUAL "")
    set(PWPROTECT_LIBEXEC_FROM_LIBDIR ".")
  endif()
endif()
set_source_files_properties(src/tpm_helper_posix.cpp PROPERTIES
  COMPILE_DEFINITIONS "PWPROTECT_LIBEXECDIR=\"${CMAKE_INSTALL_FULL_LIBEXECDIR}\";PWPROTECT_LIBEXEC_FROM_LIBDIR=\"${PWPROTECT_LIBEXEC_FROM_LIBDIR}\"")

# Nothing to add to a program on POSIX.
function(pwprotect_platform_program program)
endfunction()

# The program libpwprotect unseals through, so that the TSS2 libraries never
# load into a host's process; built beside the programs (and the library),
# installed where the library looks for it.
add_executable(pwprotect-unseal src/main_pwprotect_unseal.cpp)
target_link_libraries(pwprotect-unseal PRIVATE pwprograms)
target_link_options(pwprotect-unseal PRIVATE ${PWPROTECT_PROGRAM_LINK_OPTIONS})
add_dependencies(pwprotect-unseal catalogs)
# The sanitize build's helper knows the one third-party leak the tests pass
# over in the programs by their environment, which the helper does not get.
if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=[^ ]*address")
  target_sources(pwprotect-unseal PRIVATE tests/support/helper_leak_suppressions.cpp)
endif()
install(TARGETS pwprotect-unseal RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/pwprotect)
