# Libraries that the tool loads with dlopen the first time it needs them (see
# src/front_end/base/shared_library.hpp), so that a run pays for a library only when it uses it:
# those behind the JPEG, GIF, WebP, TIFF and OpenEXR decoders, loaded when a file of their format
# is opened, libspng, loaded for the first PNG file that the decoder's short road leaves, and ICU's common library, loaded to lower-case a boolean text outside ASCII. They
# read untrusted data, so they stay the system's shared libraries, which its security updates
# reach. The sources see their headers and, as MORVEX_SONAME_<NAME>, the soname of the library
# found here. MORVEX_LOADED_LIBRARIES and MORVEX_LOADED_SONAMES list those files and their
# sonames for the package's dependencies (packaging/CMakeLists.txt), which dpkg-shlibdeps cannot
# see; MORVEX_SONAME_DEFINITIONS holds the definitions for the tests that check the loading.
pkg_check_modules(JPEG REQUIRED IMPORTED_TARGET libjpeg)
pkg_check_modules(WEBP REQUIRED IMPORTED_TARGET libwebp)
pkg_check_modules(WEBPDEMUX REQUIRED IMPORTED_TARGET libwebpdemux)
pkg_check_modules(TIFF REQUIRED IMPORTED_TARGET libtiff-4)
pkg_check_modules(OPENEXR REQUIRED IMPORTED_TARGET OpenEXR)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc)
find_path(GIF_INCLUDE_DIR gif_lib.h REQUIRED)
find_library(GIF_LIBRARY gif REQUIRED)
find_path(QOI_INCLUDE_DIR qoi.h REQUIRED)
target_include_directories(morvex_decoders PRIVATE ${GIF_INCLUDE_DIR} ${QOI_INCLUDE_DIR})

set(MORVEX_LOADED_LIBRARIES "")
set(MORVEX_LOADED_SONAMES "")
set(MORVEX_SONAME_DEFINITIONS "")

# The file in `files` whose name starts with `prefix` (libOpenEXRCore of OpenEXR's libraries).
function(morvex_pick_library files prefix out)
    list(FILTER files INCLUDE REGEX "/${prefix}[^/]*$")
    list(LENGTH files count)
    if(NOT count EQUAL 1)
        message(FATAL_ERROR "Expected one ${prefix} library, found '${files}'")
    endif()
    set(${out} ${files} PARENT_SCOPE)
endfunction()

# Compiles `target` against the headers of the pkg-config target `module` (none when empty) and
# defines MORVEX_SONAME_<name> there as the soname of `library`, the development file found.
function(morvex_loaded_library target module name library)
    file(REAL_PATH ${library} file)
    execute_process(COMMAND ${CMAKE_OBJDUMP} -p ${file} OUTPUT_VARIABLE headers
                    RESULT_VARIABLE failed)
    if(failed OR NOT headers MATCHES "\n *SONAME +([^\n ]+)")
        message(FATAL_ERROR "Cannot read the soname of ${library} with ${CMAKE_OBJDUMP}")
    endif()
    set(soname ${CMAKE_MATCH_1})
    if(module)
        target_include_directories(${target} SYSTEM PRIVATE
                                   $<TARGET_PROPERTY:${module},INTERFACE_INCLUDE_DIRECTORIES>)
        target_compile_options(${target} PRIVATE
                               $<TARGET_PROPERTY:${module},INTERFACE_COMPILE_OPTIONS>)
    endif()
    target_compile_definitions(${target} PRIVATE MORVEX_SONAME_${name}="${soname}")
    set(MORVEX_LOADED_LIBRARIES ${MORVEX_LOADED_LIBRARIES} ${file} PARENT_SCOPE)
    set(MORVEX_LOADED_SONAMES ${MORVEX_LOADED_SONAMES} ${soname} PARENT_SCOPE)
    set(MORVEX_SONAME_DEFINITIONS ${MORVEX_SONAME_DEFINITIONS} MORVEX_SONAME_${name}="${soname}"
        PARENT_SCOPE)
    message(STATUS "Loaded when needed: ${soname} (${file})")
endfunction()

morvex_loaded_library(morvex_decoders PkgConfig::JPEG JPEG "${JPEG_LINK_LIBRARIES}")
morvex_loaded_library(morvex_decoders PkgConfig::SPNG SPNG "${SPNG_LINK_LIBRARIES}")
morvex_loaded_library(morvex_decoders "" GIF ${GIF_LIBRARY})
morvex_loaded_library(morvex_decoders PkgConfig::WEBP WEBP "${WEBP_LINK_LIBRARIES}")
morvex_pick_library("${WEBPDEMUX_LINK_LIBRARIES}" libwebpdemux webpdemux_library)
morvex_loaded_library(morvex_decoders PkgConfig::WEBPDEMUX WEBPDEMUX ${webpdemux_library})
morvex_loaded_library(morvex_decoders PkgConfig::TIFF TIFF "${TIFF_LINK_LIBRARIES}")
morvex_pick_library("${OPENEXR_LINK_LIBRARIES}" libOpenEXRCore openexr_core_library)
morvex_loaded_library(morvex_decoders PkgConfig::OPENEXR OPENEXR ${openexr_core_library})
morvex_pick_library("${ICU_LINK_LIBRARIES}" libicuuc icuuc_library)
morvex_loaded_library(morvex_cli PkgConfig::ICU ICUUC ${icuuc_library})
# dlopen and dlsym, in the C library itself from glibc 2.34 on.
target_link_libraries(morvex_base PUBLIC ${CMAKE_DL_LIBS})
