# The C libraries kivo calls (SuiteSparse with the LAPACK, BLAS, Fortran and
# OpenMP runtimes CHOLMOD needs, libcrypto, zlib, expat) are linked from their
# static archives where the system has them. Each shared object a program
# needs is mapped, relocated and faulted in before main runs: these ~20 cost
# about 3 ms per run, a large share of a small command. A group whose archives
# are not all present keeps its shared libraries. METIS, oneTBB and fmt ship
# no archive and stay shared.
option(KIVO_STATIC_DEPS "Link the C libraries from their static archives where present" ON)

# Full path of lib<name>.a in the library search path or in the compiler's
# own library directory (the Fortran, quadmath and OpenMP runtimes), in VAR;
# VAR is false when there is none.
function(kivo_find_archive var name)
  find_library(${var} NAMES lib${name}.a)
  if(NOT ${var})
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=lib${name}.a
                    OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(IS_ABSOLUTE "${path}" AND EXISTS "${path}")
      set(${var} "${path}" CACHE FILEPATH "Static archive of ${name}" FORCE)
    endif()
  endif()
endfunction()

# Points the imported TARGET of a find module at ARCHIVE for every build type.
function(kivo_use_archive target archive)
  set_property(TARGET ${target} PROPERTY IMPORTED_CONFIGURATIONS "")
  set_property(TARGET ${target} PROPERTY IMPORTED_LOCATION_RELEASE)
  set_property(TARGET ${target} PROPERTY IMPORTED_LOCATION_DEBUG)
  set_property(TARGET ${target} PROPERTY IMPORTED_LOCATION "${archive}")
endfunction()

set(kivo_static_suitesparse OFF)
if(KIVO_STATIC_DEPS)
  foreach(pair "OpenSSL::Crypto;crypto" "ZLIB::ZLIB;z" "EXPAT::EXPAT;expat")
    list(GET pair 0 target)
    list(GET pair 1 name)
    kivo_find_archive(KIVO_ARCHIVE_${name} ${name})
    if(KIVO_ARCHIVE_${name})
      kivo_use_archive(${target} "${KIVO_ARCHIVE_${name}}")
    endif()
  endforeach()

  # CHOLMOD's archive does not carry its dependencies: its orderings (CAMD,
  # CCOLAMD and METIS, which has no archive), the supernodal kernels (LAPACK,
  # BLAS and their Fortran runtime) and OpenMP follow it, each after the
  # libraries that call it.
  set(archives "")
  set(runtimes "")
  set(all_found ON)
  foreach(name klu btf cholmod ccolamd camd colamd amd suitesparseconfig lapack blas gfortran quadmath gomp)
    kivo_find_archive(KIVO_ARCHIVE_${name} ${name})
    if(NOT KIVO_ARCHIVE_${name})
      set(all_found OFF)
    elseif(name MATCHES "^(lapack|blas|gfortran|quadmath|gomp)$")
      list(APPEND runtimes "${KIVO_ARCHIVE_${name}}")
    else()
      list(APPEND archives "${KIVO_ARCHIVE_${name}}")
    endif()
  endforeach()
  find_library(KIVO_METIS_LIBRARY NAMES metis libmetis.so.5)
  if(all_found AND KIVO_METIS_LIBRARY)
    target_link_libraries(kivo_suitesparse INTERFACE ${archives} ${KIVO_METIS_LIBRARY} ${runtimes} Threads::Threads m)
    set(kivo_static_suitesparse ON)
  endif()
endif()
if(NOT kivo_static_suitesparse)
  target_link_libraries(kivo_suitesparse INTERFACE ${SUITESPARSE_LIBRARIES})
endif()
