# The Windows half: the system's own data-protection service. A console
# program with the runtime linked in, so the .exe runs on its own.
enable_language(RC)
# There is no library here: the platform's files are the core's door and the
# programs' own.
target_sources(pwservice PRIVATE
  src/data_protection_win32.cpp
)
target_sources(pwprograms PRIVATE
  src/charset_win32.cpp
  src/language_win32.cpp
  src/platform_win32.cpp
  src/secure_memory_win32.cpp
  src/terminal_win32.cpp
)
# The message catalogs travel inside the programs (cmake/catalogs.cmake
# compiles them in): no files beside them.
target_compile_definitions(pwservice PUBLIC WIN32_LEAN_AND_MEAN NOMINMAX UNICODE _UNICODE)
target_link_libraries(pwservice PUBLIC crypt32)
set(PWPROTECT_PROGRAM_LINK_OPTIONS -static -static-libgcc -static-libstdc++ -mconsole)
# ASLR and DEP, named although the linker's defaults have them; the 32-bit
# programs may use more than 2 GB of address space on a 64-bit Windows, the
# 64-bit ones a high-entropy address space.
list(APPEND PWPROTECT_PROGRAM_LINK_OPTIONS -Wl,--dynamicbase -Wl,--nxcompat)
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  list(APPEND PWPROTECT_PROGRAM_LINK_OPTIONS -Wl,--large-address-aware)
else()
  list(APPEND PWPROTECT_PROGRAM_LINK_OPTIONS -Wl,--high-entropy-va)
endif()

# What goes into the zip beside the programs, with the version and Windows
# line ends.
configure_file(${PROJECT_SOURCE_DIR}/docs/windows-readme.txt README.txt @ONLY NEWLINE_STYLE CRLF)
configure_file(${PROJECT_SOURCE_DIR}/LICENSE LICENSE.txt @ONLY NEWLINE_STYLE CRLF)

# Each program carries a version resource and a manifest (asInvoker, the
# supported Windows versions; no activeCodePage, so the ANSI code page stays
# the user's).
function(pwprotect_platform_program program)
  if(program STREQUAL "pwprotect")
    set(PWPROTECT_FILE_DESCRIPTION "Protects one line of secret text for the current user")
  else()
    set(PWPROTECT_FILE_DESCRIPTION "Opens text protected by pwprotect for the current user")
  endif()
  set(PWPROTECT_PROGRAM ${program})
  set(PWPROTECT_MANIFEST ${PROJECT_SOURCE_DIR}/src/program_win32.manifest)
  configure_file(${PROJECT_SOURCE_DIR}/src/program_win32.rc.in ${program}.rc @ONLY)
  target_sources(${program} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/${program}.rc)
endfunction()
