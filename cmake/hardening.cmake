# The programs run as root and parse what arrives from the network, so a
# release build carries Debian's hardening flags: stack protector, fortified
# libc calls, format checks, full RELRO with immediate binding and PIE. They
# are asked of dpkg-buildflags (what it adds with hardening=+all over
# hardening=-all) rather than written out here, so the build follows the
# platform's own list. The package build configures through this same file:
# its compiler commands equal the project's build, and the compiler cache of
# one serves the other.
#
# The sanitizer and fuzz builds keep their own instrumentation: fortified
# calls hide overflows from AddressSanitizer.
option(NV_HARDENING "Build with Debian's hardening flags" ON)
if(NV_SANITIZE OR NV_FUZZ)
  set(NV_HARDENING OFF)
endif()
if(NOT NV_HARDENING)
  return()
endif()

find_program(NV_DPKG_BUILDFLAGS dpkg-buildflags)
if(NOT NV_DPKG_BUILDFLAGS)
  message(FATAL_ERROR "NV_HARDENING needs dpkg-buildflags (package dpkg-dev); or configure with -DNV_HARDENING=OFF")
endif()

# The flags dpkg-buildflags gives for `kind` under `options`, as a list.
function(nv_dpkg_flags kind options out)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=${options}
            ${NV_DPKG_BUILDFLAGS} --get ${kind}
    OUTPUT_VARIABLE text OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dpkg-buildflags --get ${kind} failed (${rc})")
  endif()
  separate_arguments(flags UNIX_COMMAND "${text}")
  set(${out} "${flags}" PARENT_SCOPE)
endfunction()

# What hardening adds: the flags of hardening=+all that hardening=-all lacks.
function(nv_hardening_flags kind out)
  nv_dpkg_flags(${kind} hardening=+all with)
  nv_dpkg_flags(${kind} hardening=-all without)
  list(REMOVE_ITEM with ${without})
  set(${out} "${with}" PARENT_SCOPE)
endfunction()

nv_hardening_flags(CPPFLAGS nv_harden_cpp)
nv_hardening_flags(CXXFLAGS nv_harden_cxx)
nv_hardening_flags(LDFLAGS nv_harden_ld)
add_compile_options(${nv_harden_cpp} ${nv_harden_cxx})
add_link_options(${nv_harden_ld})

# PIE: Debian's compiler makes it by default; saying so keeps it when another
# compiler builds the tree.
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
include(CheckPIESupported)
check_pie_supported()

# Control-flow protection where the architecture has it (newer dpkg adds it
# to the list above; Debian 12's does not yet).
include(CheckCXXCompilerFlag)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|i[3-6]86)$")
  check_cxx_compiler_flag(-fcf-protection nv_has_cf_protection)
  if(nv_has_cf_protection AND NOT "-fcf-protection" IN_LIST nv_harden_cxx)
    add_compile_options(-fcf-protection)
  endif()
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  check_cxx_compiler_flag(-mbranch-protection=standard nv_has_branch_protection)
  if(nv_has_branch_protection AND NOT "-mbranch-protection=standard" IN_LIST nv_harden_cxx)
    add_compile_options(-mbranch-protection=standard)
  endif()
endif()
message(STATUS "hardening: ${nv_harden_cpp} ${nv_harden_cxx} ${nv_harden_ld}")
