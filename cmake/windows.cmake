# The Windows half: the system's own data-protection service. A console
# program with the runtime linked in, so the .exe runs on its own.
target_sources(pwcore PRIVATE
  src/byte_stream_win32.cpp
  src/code_page_win32.cpp
  src/data_protection_win32.cpp
  src/platform_win32.cpp
  src/secure_memory_win32.cpp
)
target_compile_definitions(pwcore PUBLIC WIN32_LEAN_AND_MEAN NOMINMAX UNICODE _UNICODE)
target_link_libraries(pwcore PUBLIC crypt32)
set(PWPROTECT_PROGRAM_LINK_OPTIONS -static -static-libgcc -static-libstdc++ -mconsole)
