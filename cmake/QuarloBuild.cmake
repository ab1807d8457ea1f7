# Build conventions shared by every target of the workbench.

set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)
set(CMAKE_ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)
# Programs find the module libraries next door, wherever the build tree is moved.
set(CMAKE_BUILD_RPATH_USE_ORIGIN ON)
set(CMAKE_BUILD_RPATH "$ORIGIN/../lib;$ORIGIN")
set(CMAKE_INSTALL_RPATH "$ORIGIN/../lib;$ORIGIN")

find_program(QUARLO_CCACHE ccache)
if(QUARLO_CCACHE)
  # Precompiled headers are only cacheable with these sloppiness settings.
  set(CMAKE_CXX_COMPILER_LAUNCHER
      ${CMAKE_COMMAND} -E env
      "CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime"
      ${QUARLO_CCACHE})
endif()

add_compile_options(-Wall -Wextra -Wno-unused-parameter)

if(QUARLO_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# A LibTorch translation unit needs one to two GiB of memory to compile; keep the
# number running at once within what the machine holds.
cmake_host_system_information(RESULT _quarlo_mem_mib QUERY TOTAL_PHYSICAL_MEMORY)
cmake_host_system_information(RESULT _quarlo_cores QUERY NUMBER_OF_LOGICAL_CORES)
math(EXPR _quarlo_torch_jobs "${_quarlo_mem_mib} / 2048")
if(_quarlo_torch_jobs LESS 1)
  set(_quarlo_torch_jobs 1)
endif()
if(_quarlo_torch_jobs GREATER _quarlo_cores)
  set(_quarlo_torch_jobs ${_quarlo_cores})
endif()
set_property(GLOBAL APPEND PROPERTY JOB_POOLS quarlo_torch_compile=${_quarlo_torch_jobs})

# One precompiled <torch/torch.h> that every LibTorch target reuses. LibTorch's
# at::parallel_for is an inline template that splits work over its OpenMP threads
# only where the including code is compiled with OpenMP; without it our own
# parallel loops would run on one thread.
function(quarlo_setup_torch_pch)
  find_package(OpenMP REQUIRED COMPONENTS CXX)
  add_library(quarlo_torch_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/torch_pch.cpp)
  target_link_libraries(quarlo_torch_pch PUBLIC ${TORCH_LIBRARIES} OpenMP::OpenMP_CXX)
  target_precompile_headers(quarlo_torch_pch PRIVATE <torch/torch.h>)
  set_property(TARGET quarlo_torch_pch PROPERTY JOB_POOL_COMPILE quarlo_torch_compile)
endfunction()

# Links LibTorch into a target and compiles it against the shared precompiled header.
function(quarlo_use_torch target)
  target_link_libraries(${target} PUBLIC ${TORCH_LIBRARIES} OpenMP::OpenMP_CXX)
  target_precompile_headers(${target} REUSE_FROM quarlo_torch_pch)
  get_target_property(_type ${target} TYPE)
  if(NOT _type STREQUAL "SHARED_LIBRARY")
    # Programs and static libraries compile without -fPIC by default; the shared header was
    # built -fPIC, and gcc ignores a precompiled header built with another code model.
    target_compile_options(${target} PRIVATE -fPIC)
  endif()
  set_property(TARGET ${target} PROPERTY JOB_POOL_COMPILE quarlo_torch_compile)
endfunction()

# quarlo_add_test(<name> SOURCES <files...> LIBS <targets...> [QT] [TORCH])
# A GoogleTest program whose cases are registered with CTest one by one.
# QT tests get a main that creates a QApplication (tests/support/qt_test_main.cpp).
function(quarlo_add_test name)
  cmake_parse_arguments(ARG "QT;TORCH" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} quarlo_test_support GTest::gtest GTest::gmock)
  if(ARG_QT)
    target_link_libraries(${name} PRIVATE quarlo_qt_test_main Qt6::Test Qt6::Widgets)
  else()
    target_link_libraries(${name} PRIVATE GTest::gtest_main)
  endif()
  if(ARG_TORCH)
    quarlo_use_torch(${name})
  endif()
  # CTest runs the cases side by side. LibTorch's OpenMP threads wait for each other by
  # spinning at every operation, and once the cores are oversubscribed each wait costs a time
  # slice: two threads per case made a loaded run ten times slower than one thread does.
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 120
    # gtest_discover_tests keeps only the first entry of a list given to ENVIRONMENT, so each
    # variable is a property of its own.
    PROPERTIES
      ENVIRONMENT "QT_QPA_PLATFORM=offscreen"
      ENVIRONMENT_MODIFICATION "OMP_NUM_THREADS=set:1")
endfunction()
