# Embeds Debian's Mozilla root set (plus QOR_EXTRA_CA_FILE) into the binary,
# so nothing at run time can change which servers the agent trusts.
file(GLOB QOR_MOZILLA_ROOTS /usr/share/ca-certificates/mozilla/*.crt)
if(NOT QOR_MOZILLA_ROOTS)
  message(FATAL_ERROR "Mozilla root certificates not found; install the ca-certificates package")
endif()
list(SORT QOR_MOZILLA_ROOTS)
set(QOR_TRUST_STORE_INPUTS ${QOR_MOZILLA_ROOTS})
if(QOR_EXTRA_CA_FILE)
  list(APPEND QOR_TRUST_STORE_INPUTS ${QOR_EXTRA_CA_FILE})
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QOR_TRUST_STORE_INPUTS})

set(pem "")
foreach(f IN LISTS QOR_TRUST_STORE_INPUTS)
  file(READ "${f}" content)
  string(APPEND pem "${content}\n")
endforeach()
set(QOR_TRUST_STORE_PEM ${CMAKE_BINARY_DIR}/generated/trust_store.pem)
file(WRITE ${QOR_TRUST_STORE_PEM} "${pem}")
file(READ ${QOR_TRUST_STORE_PEM} hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
set(QOR_TRUST_STORE_SOURCE ${CMAKE_BINARY_DIR}/generated/trust_store.cpp)
file(CONFIGURE OUTPUT ${QOR_TRUST_STORE_SOURCE} CONTENT
"// Generated: built-in root certificates (PEM).
#include <cstddef>
namespace qor::net {
extern const unsigned char kTrustStorePem[];
extern const std::size_t kTrustStorePemSize;
const unsigned char kTrustStorePem[] = {${bytes}0x00};
const std::size_t kTrustStorePemSize = sizeof(kTrustStorePem) - 1;
}  // namespace qor::net
" @ONLY)
