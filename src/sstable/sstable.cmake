# Build-time code generation of the sstable component: the Arrow IPC metadata
# accessors are generated from src/sstable/arrow_ipc.fbs by the installed
# flatc. The generated header is never committed: flatc stamps it with a
# static_assert on its own version, which differs between Debian releases.
#
# Only flatbuffers' headers are used (builder and verifier are header-only),
# so nothing is linked: the static libflatbuffers.a of Debian is not built
# position-independent and vexl_core ends up in a Python extension module.

# Debian installs FlatBuffersConfig.cmake; some builds of flatbuffers install
# flatbuffers-config.cmake instead. Either gives the headers and flatc.
find_package(FlatBuffers CONFIG QUIET)
if(NOT FlatBuffers_FOUND)
  find_package(flatbuffers CONFIG QUIET)
endif()
set(vexl_fb_hints "")
if(TARGET flatbuffers::flatbuffers)
  get_target_property(vexl_fb_hints flatbuffers::flatbuffers INTERFACE_INCLUDE_DIRECTORIES)
endif()
find_path(VEXL_FLATBUFFERS_INCLUDE_DIR flatbuffers/flatbuffers.h HINTS ${vexl_fb_hints})
if(NOT VEXL_FLATBUFFERS_INCLUDE_DIR)
  message(FATAL_ERROR "flatbuffers headers not found (Debian: libflatbuffers-dev)")
endif()
find_program(VEXL_FLATC flatc)
if(NOT VEXL_FLATC)
  message(FATAL_ERROR "flatc not found (Debian: flatbuffers-compiler)")
endif()

set(VEXL_SSTABLE_GEN_DIR ${CMAKE_CURRENT_BINARY_DIR}/generated)
set(VEXL_ARROW_IPC_FBS ${CMAKE_CURRENT_SOURCE_DIR}/src/sstable/arrow_ipc.fbs)
add_custom_command(
  OUTPUT ${VEXL_SSTABLE_GEN_DIR}/arrow_ipc_generated.h
  COMMAND ${CMAKE_COMMAND} -E make_directory ${VEXL_SSTABLE_GEN_DIR}
  COMMAND ${VEXL_FLATC} --cpp --scoped-enums -o ${VEXL_SSTABLE_GEN_DIR} ${VEXL_ARROW_IPC_FBS}
  DEPENDS ${VEXL_ARROW_IPC_FBS}
  COMMENT "flatc: generating arrow_ipc_generated.h"
  VERBATIM)
add_custom_target(vexl_sstable_generated DEPENDS ${VEXL_SSTABLE_GEN_DIR}/arrow_ipc_generated.h)
add_dependencies(vexl_core vexl_sstable_generated)
# PRIVATE: only src/sstable/arrow_ipc.cc includes the generated header.
# SYSTEM: generated code of other flatc releases may trip our warning flags.
target_include_directories(vexl_core SYSTEM PRIVATE ${VEXL_SSTABLE_GEN_DIR}
  ${VEXL_FLATBUFFERS_INCLUDE_DIR})
