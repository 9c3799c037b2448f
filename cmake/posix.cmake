# The POSIX half: the project's own data-protection service on Nettle.
find_path(NETTLE_INCLUDE_DIR nettle/hmac.h REQUIRED)
find_library(NETTLE_LIBRARY nettle REQUIRED)

target_sources(pwcore PRIVATE
  src/byte_stream_posix.cpp
  src/charset_posix.cpp
  src/crypto_nettle.cpp
  src/data_protection_posix.cpp
  src/dpapi_blob.cpp
  src/key_store_posix.cpp
  src/platform_posix.cpp
  src/system_random_posix.cpp
)
target_include_directories(pwcore PRIVATE ${NETTLE_INCLUDE_DIR})
target_link_libraries(pwcore PUBLIC ${NETTLE_LIBRARY})
