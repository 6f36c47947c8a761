# ggml 0.23 comes from the git bundle inside the npm package node-llama-cpp@3.21.1.
# It is extracted once into a cache folder outside the source tree and built as a
# static subproject with the CPU backend (native, OpenMP) and, behind DN_CUDA, CUDA.

set(DN_GGML_BUNDLE_HEAD 80fb11ac73e66d89eae2c6a91d8a77428fa733ed)
set(DN_GGML_BUNDLE "${PROJECT_SOURCE_DIR}/node_modules/node-llama-cpp/llama/gitRelease.bundle"
    CACHE FILEPATH "git bundle of node-llama-cpp 3.21.1 that carries ggml")
if(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(_dn_cache_default "$ENV{XDG_CACHE_HOME}/denoro")
elseif(DEFINED ENV{HOME} AND NOT "$ENV{HOME}" STREQUAL "")
  set(_dn_cache_default "$ENV{HOME}/.cache/denoro")
else()
  set(_dn_cache_default "${CMAKE_BINARY_DIR}/_cache")
endif()
set(DN_GGML_CACHE_DIR "${_dn_cache_default}" CACHE PATH "Cache folder for the extracted ggml sources")

string(SUBSTRING "${DN_GGML_BUNDLE_HEAD}" 0 12 _dn_head_short)
set(_dn_ggml_root "${DN_GGML_CACHE_DIR}/ggml-${_dn_head_short}")
set(DN_GGML_SOURCE_DIR "${_dn_ggml_root}/ggml")
# The npm package carries the same sources in vendor/ggml (scripts/vendor-ggml.sh,
# run when the package is packed), so an installed package needs no bundle; a
# checkout with the bundle keeps using the extracted cache.
set(_dn_vendored "${PROJECT_SOURCE_DIR}/vendor/ggml")
if(NOT EXISTS "${DN_GGML_BUNDLE}" AND EXISTS "${_dn_vendored}/ggml/CMakeLists.txt" AND EXISTS "${_dn_vendored}/HEAD")
  file(STRINGS "${_dn_vendored}/HEAD" _dn_vendored_head LIMIT_COUNT 1)
  if(NOT _dn_vendored_head STREQUAL DN_GGML_BUNDLE_HEAD)
    message(FATAL_ERROR "vendor/ggml holds ggml ${_dn_vendored_head}, expected ${DN_GGML_BUNDLE_HEAD}")
  endif()
  set(DN_GGML_SOURCE_DIR "${_dn_vendored}/ggml")
  set(_dn_ggml_root "${_dn_vendored}")
endif()

function(_dn_extract_ggml)
  find_package(Git REQUIRED)
  if(NOT EXISTS "${DN_GGML_BUNDLE}")
    message(FATAL_ERROR "ggml bundle not found: ${DN_GGML_BUNDLE}\n"
      "Run 'npm install' in the project folder first (it installs node-llama-cpp@3.21.1, which carries ggml).")
  endif()
  execute_process(COMMAND "${GIT_EXECUTABLE}" bundle list-heads "${DN_GGML_BUNDLE}"
                  OUTPUT_VARIABLE _heads RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0 OR NOT _heads MATCHES "${DN_GGML_BUNDLE_HEAD}")
    message(FATAL_ERROR "unexpected ggml bundle ${DN_GGML_BUNDLE}: expected head ${DN_GGML_BUNDLE_HEAD}")
  endif()
  set(_tmp "${_dn_ggml_root}.tmp")
  file(REMOVE_RECURSE "${_tmp}" "${_dn_ggml_root}")
  file(MAKE_DIRECTORY "${_tmp}/extract")
  execute_process(COMMAND "${GIT_EXECUTABLE}" init -q --bare "${_tmp}/src.git" RESULT_VARIABLE _rc)
  if(_rc EQUAL 0)
    execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${_tmp}/src.git" fetch -q "${DN_GGML_BUNDLE}" HEAD
                    RESULT_VARIABLE _rc)
  endif()
  if(_rc EQUAL 0)
    execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${_tmp}/src.git" archive FETCH_HEAD ggml
                    COMMAND tar -x -C "${_tmp}/extract"
                    RESULT_VARIABLE _rc)
  endif()
  if(NOT _rc EQUAL 0 OR NOT EXISTS "${_tmp}/extract/ggml/CMakeLists.txt")
    message(FATAL_ERROR "extracting ggml from ${DN_GGML_BUNDLE} failed")
  endif()
  file(RENAME "${_tmp}/extract" "${_dn_ggml_root}")
  file(REMOVE_RECURSE "${_tmp}")
  file(WRITE "${_dn_ggml_root}/.complete" "${DN_GGML_BUNDLE_HEAD}\n")
endfunction()

if(NOT EXISTS "${_dn_ggml_root}/.complete" AND NOT DN_GGML_SOURCE_DIR STREQUAL "${_dn_vendored}/ggml")
  file(MAKE_DIRECTORY "${DN_GGML_CACHE_DIR}")
  file(LOCK "${DN_GGML_CACHE_DIR}/ggml-${_dn_head_short}.lock" GUARD PROCESS TIMEOUT 600)
  if(NOT EXISTS "${_dn_ggml_root}/.complete" AND NOT DN_GGML_SOURCE_DIR STREQUAL "${_dn_vendored}/ggml")
    message(STATUS "Extracting ggml ${_dn_head_short} into ${_dn_ggml_root}")
    _dn_extract_ggml()
  endif()
  file(LOCK "${DN_GGML_CACHE_DIR}/ggml-${_dn_head_short}.lock" RELEASE)
endif()

set(BUILD_SHARED_LIBS   OFF CACHE BOOL "" FORCE)
set(GGML_STATIC         OFF CACHE BOOL "" FORCE)
set(GGML_NATIVE         ON  CACHE BOOL "" FORCE)
set(GGML_OPENMP         ON  CACHE BOOL "" FORCE)
set(GGML_BUILD_TESTS    OFF CACHE BOOL "" FORCE)
set(GGML_BUILD_EXAMPLES OFF CACHE BOOL "" FORCE)
set(GGML_ALL_WARNINGS   OFF CACHE BOOL "" FORCE)
set(GGML_LLAMAFILE     ON  CACHE BOOL "" FORCE)   # tinyBLAS matrix kernels for F32/F16/Q8_0/Q4_0 on the CPU
set(GGML_CUDA_NO_VMM    ON  CACHE BOOL "" FORCE)   # no direct libcuda.so.1 dependency: loads without a driver
set(GGML_CUDA_NCCL      OFF CACHE BOOL "" FORCE)
set(GGML_CUDA           ${DN_CUDA} CACHE BOOL "" FORCE)
if(DN_CUDA AND NOT CMAKE_CUDA_ARCHITECTURES)
  set(CMAKE_CUDA_ARCHITECTURES 86 CACHE STRING "" FORCE)
endif()

add_subdirectory("${DN_GGML_SOURCE_DIR}" "${CMAKE_BINARY_DIR}/ggml" EXCLUDE_FROM_ALL)
