# The extension module vexl_store: our own binding layer over the CPython
# limited API (stable ABI 3.11), so one build serves every Python >= 3.11.
find_package(Python3 3.11 REQUIRED COMPONENTS Interpreter Development.Module)
file(GLOB VEXL_PYTHON_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cc)
add_library(vexl_store MODULE ${VEXL_PYTHON_SOURCES})
target_include_directories(vexl_store SYSTEM PRIVATE ${Python3_INCLUDE_DIRS})
target_compile_definitions(vexl_store PRIVATE Py_LIMITED_API=0x030B0000)
target_link_libraries(vexl_store PRIVATE vexl_core)
set_target_properties(vexl_store PROPERTIES
  PREFIX ""
  SUFFIX ".abi3.so"
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/python)
if(SKBUILD)
  install(TARGETS vexl_store LIBRARY DESTINATION .)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/vexl_store.pyi DESTINATION .)
  # Type checkers look for the types of an extension module in a stub-only
  # package named after it (PEP 561); the .pyi beside the module serves
  # editors that read it there.
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/vexl_store.pyi DESTINATION vexl_store-stubs
    RENAME __init__.pyi)
endif()
