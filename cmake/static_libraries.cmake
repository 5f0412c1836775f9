# Start-up time: the tool is run once per key press, and the dynamic loader spends several
# milliseconds mapping and relocating some forty shared libraries (cairo alone pulls in X11,
# xcb, fontconfig and freetype), more than the work on a small image. The rasteriser's
# libraries, cairo and pixman with what they pull in, only draw the tool's own paths and never
# see file content; they are linked into the executable from their static archives, in one
# group so that the archives' order does not matter, and libstdc++ and libgcc too. Libraries
# that read file content stay shared so that the system's security updates reach them:
# libdeflate and ISA-L are linked as such; libspng, the decoders' other libraries and ICU are
# loaded when needed (cmake/loaded_libraries.cmake). Sanitizer and fuzzing builds keep the plain shared setup.
option(MORVEX_STATIC_LIBRARIES "Link the rasteriser libraries (cairo, pixman) statically" ON)

if(MORVEX_STATIC_LIBRARIES AND NOT MORVEX_SANITIZE AND NOT MORVEX_FUZZ
   AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # Each shared library target, with the archives that replace it (its own and those of its
    # private dependencies).
    # zlib stays shared: libspng and the other loaded libraries inflate file content with it,
    # and would bind to a copy linked into the executable, which exports it to them. The copies
    # of expat, freetype and libpng that come with cairo's font and PNG code stay in (shared,
    # they cost about 0.6 ms of start-up): nothing of the tool's reaches them, as it draws no
    # text and reads and writes no PNG through cairo.
    set(morvex_static_CAIRO cairo pixman-1 fontconfig freetype png16 brotlidec brotlicommon expat
                            xcb-shm xcb-render Xrender Xext X11 xcb Xau Xdmcp)
    set(morvex_static_PIXMAN pixman-1)
    set(morvex_static_archives "")
    set(morvex_static_targets "")
    set(morvex_static_complete TRUE)
    foreach(prefix CAIRO PIXMAN)
        if(NOT TARGET PkgConfig::${prefix})
            continue()
        endif()
        foreach(name ${morvex_static_${prefix}})
            find_library(MORVEX_ARCHIVE_${name} NAMES lib${name}.a)
            if(NOT MORVEX_ARCHIVE_${name})
                set(morvex_static_complete FALSE)
                message(STATUS "No static archive for ${name}: linking the shared libraries")
            endif()
            list(APPEND morvex_static_archives ${MORVEX_ARCHIVE_${name}})
        endforeach()
        list(APPEND morvex_static_targets PkgConfig::${prefix})
    endforeach()
    if(morvex_static_complete)
        list(REMOVE_DUPLICATES morvex_static_archives)
        find_package(Threads REQUIRED)
        add_library(morvex_static_libraries INTERFACE)
        target_link_libraries(morvex_static_libraries INTERFACE
                              "$<LINK_GROUP:RESCAN,${morvex_static_archives}>" PkgConfig::ZLIB
                              Threads::Threads m ${CMAKE_DL_LIBS})
        foreach(target ${morvex_static_targets})
            set_property(TARGET ${target} PROPERTY INTERFACE_LINK_LIBRARIES
                                                   morvex_static_libraries)
        endforeach()
        add_link_options(-static-libstdc++ -static-libgcc LINKER:--as-needed)
    endif()
endif()
