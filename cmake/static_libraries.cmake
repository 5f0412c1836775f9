# Start-up time: the tool is run once per key press, and the dynamic loader spends several
# milliseconds mapping and relocating some forty shared libraries (cairo alone pulls in X11,
# xcb, fontconfig and freetype), more than the work on a small image. Every library that has
# a static archive is therefore linked into the executables, in one group so that the
# archives' order does not matter; libstdc++ and libgcc too. Libraries without an archive
# (spng, OpenEXR, ISA-L) stay shared. Sanitizer and fuzzing builds keep the plain shared setup.
option(MORVEX_STATIC_LIBRARIES "Link the libraries that have static archives statically" ON)

if(MORVEX_STATIC_LIBRARIES AND NOT MORVEX_SANITIZE AND NOT MORVEX_FUZZ
   AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # Each shared library target, with the archives that replace it (its own and those of its
    # private dependencies).
    set(morvex_static_CAIRO cairo pixman-1 fontconfig freetype png16 brotlidec brotlicommon expat
                            xcb-shm xcb-render Xrender Xext X11 xcb Xau Xdmcp z)
    set(morvex_static_PIXMAN pixman-1)
    set(morvex_static_ICU icuuc icudata)
    set(morvex_static_DEFLATE deflate)
    set(morvex_static_JPEG jpeg)
    set(morvex_static_WEBP webpdemux webp)
    set(morvex_static_TIFF tiff zstd lzma Lerc jbig deflate jpeg webp z)
    set(morvex_static_archives "")
    set(morvex_static_targets "")
    set(morvex_static_complete TRUE)
    foreach(prefix CAIRO PIXMAN ICU DEFLATE JPEG WEBP TIFF)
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
    find_library(MORVEX_ARCHIVE_gif NAMES libgif.a)
    if(NOT MORVEX_ARCHIVE_gif OR NOT GIF_LIBRARY)
        set(morvex_static_complete FALSE)
    endif()
    list(APPEND morvex_static_archives ${MORVEX_ARCHIVE_gif})

    if(morvex_static_complete)
        list(REMOVE_DUPLICATES morvex_static_archives)
        find_package(Threads REQUIRED)
        add_library(morvex_static_libraries INTERFACE)
        target_link_libraries(morvex_static_libraries INTERFACE
                              "$<LINK_GROUP:RESCAN,${morvex_static_archives}>" Threads::Threads
                              m ${CMAKE_DL_LIBS})
        foreach(target ${morvex_static_targets})
            set_property(TARGET ${target} PROPERTY INTERFACE_LINK_LIBRARIES
                                                   morvex_static_libraries)
        endforeach()
        # The GIF library comes by path, not as a target.
        get_target_property(decoder_libraries morvex_decoders INTERFACE_LINK_LIBRARIES)
        list(TRANSFORM decoder_libraries REPLACE "^${GIF_LIBRARY}$" morvex_static_libraries)
        set_property(TARGET morvex_decoders PROPERTY INTERFACE_LINK_LIBRARIES
                                                     ${decoder_libraries})
        add_link_options(-static-libstdc++ -static-libgcc LINKER:--as-needed)
    endif()
endif()
