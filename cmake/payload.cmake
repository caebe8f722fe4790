# The embedded server payload: a host tool cuts the server executable into zstd frames,
# the assembler file below places them in the program's read-only data, and a generated
# header carries the frame count, the sizes and the build id.

add_executable(corv-make-payload
  ${CMAKE_SOURCE_DIR}/payload/make_payload.cpp
  ${CMAKE_SOURCE_DIR}/src/server/payload_writer.cpp
  ${CMAKE_SOURCE_DIR}/src/common/sha256.cpp
  ${CMAKE_SOURCE_DIR}/src/common/io_error.cpp)
target_include_directories(corv-make-payload PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_compile_options(corv-make-payload PRIVATE ${CORV_WARNINGS})
target_link_libraries(corv-make-payload PRIVATE PkgConfig::ZSTD PkgConfig::OPENSSL Threads::Threads)

if(CORV_SERVER_EXECUTABLE)
  get_filename_component(CORV_PAYLOAD_SERVER "${CORV_SERVER_EXECUTABLE}" ABSOLUTE)
  if(NOT EXISTS "${CORV_PAYLOAD_SERVER}" OR IS_DIRECTORY "${CORV_PAYLOAD_SERVER}")
    message(FATAL_ERROR "CORV_SERVER_EXECUTABLE: ${CORV_PAYLOAD_SERVER} is not a file")
  endif()
  set(CORV_PAYLOAD_SERVER_DEPENDS "${CORV_PAYLOAD_SERVER}")
else()
  set(CORV_PAYLOAD_SERVER "$<TARGET_FILE:corvane-server>")
  set(CORV_PAYLOAD_SERVER_DEPENDS corvane-server)
endif()

set(CORV_PAYLOAD_DIR ${CMAKE_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${CORV_PAYLOAD_DIR})
set(CORV_PAYLOAD_BLOBS
  ${CORV_PAYLOAD_DIR}/server_frames.bin
  ${CORV_PAYLOAD_DIR}/server_table.bin
  ${CORV_PAYLOAD_DIR}/server_digest.txt)
set(CORV_PAYLOAD_HEADER ${CORV_PAYLOAD_DIR}/embedded_server_info.hpp)

add_custom_command(
  OUTPUT ${CORV_PAYLOAD_BLOBS} ${CORV_PAYLOAD_HEADER}
  COMMAND corv-make-payload --level 9 ${CORV_PAYLOAD_DIR} ${CORV_PAYLOAD_SERVER}
  DEPENDS corv-make-payload ${CORV_PAYLOAD_SERVER_DEPENDS}
  COMMENT "Building the embedded server payload"
  VERBATIM)

# Frames first, then the table aligned to 8 bytes, then the digest.
set(CORV_PAYLOAD_ASM ${CORV_PAYLOAD_DIR}/embedded_server.S)
file(CONFIGURE OUTPUT ${CORV_PAYLOAD_ASM} @ONLY CONTENT [[
	.section .rodata.corv_server,"a",@progbits
	.balign 16
	.globl corv_server_frames
	.hidden corv_server_frames
	.type corv_server_frames, @object
corv_server_frames:
	.incbin "@CORV_PAYLOAD_DIR@/server_frames.bin"
	.size corv_server_frames, . - corv_server_frames
	.balign 8
	.globl corv_server_table
	.hidden corv_server_table
	.type corv_server_table, @object
corv_server_table:
	.incbin "@CORV_PAYLOAD_DIR@/server_table.bin"
	.size corv_server_table, . - corv_server_table
	.globl corv_server_digest
	.hidden corv_server_digest
	.type corv_server_digest, @object
corv_server_digest:
	.incbin "@CORV_PAYLOAD_DIR@/server_digest.txt"
	.size corv_server_digest, . - corv_server_digest
	.section .note.GNU-stack,"",@progbits
]])
set_source_files_properties(${CORV_PAYLOAD_ASM} PROPERTIES OBJECT_DEPENDS "${CORV_PAYLOAD_BLOBS}")

list(APPEND CORV_GENERATED_SOURCES ${CORV_PAYLOAD_ASM} ${CORV_PAYLOAD_HEADER})
