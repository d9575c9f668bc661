set(QOR_TEST_CA_DIR ${CMAKE_BINARY_DIR}/test-ca)
if(NOT EXISTS ${QOR_TEST_CA_DIR}/ca.pem)
  file(MAKE_DIRECTORY ${QOR_TEST_CA_DIR})
  execute_process(
    COMMAND openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes
            -keyout ${QOR_TEST_CA_DIR}/ca.key -out ${QOR_TEST_CA_DIR}/ca.pem
            -days 3650 -subj "/CN=QOR Test CA"
            -addext "basicConstraints=critical,CA:TRUE"
            -addext "keyUsage=critical,keyCertSign,cRLSign"
    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "could not create the test CA with openssl")
  endif()
endif()
set(QOR_EXTRA_CA_FILE ${QOR_TEST_CA_DIR}/ca.pem CACHE FILEPATH "" FORCE)
