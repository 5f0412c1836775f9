# Libraries behind the JPEG, GIF, WebP, TIFF, OpenEXR and QOI decoders.
pkg_check_modules(JPEG REQUIRED IMPORTED_TARGET libjpeg)
pkg_check_modules(WEBP REQUIRED IMPORTED_TARGET libwebp libwebpdemux)
pkg_check_modules(TIFF REQUIRED IMPORTED_TARGET libtiff-4)
pkg_check_modules(OPENEXR REQUIRED IMPORTED_TARGET OpenEXR)
find_path(GIF_INCLUDE_DIR gif_lib.h REQUIRED)
find_library(GIF_LIBRARY gif REQUIRED)
find_path(QOI_INCLUDE_DIR qoi.h REQUIRED)
target_include_directories(morvex_decoders PRIVATE ${GIF_INCLUDE_DIR} ${QOI_INCLUDE_DIR})
target_link_libraries(morvex_decoders PUBLIC PkgConfig::JPEG PkgConfig::WEBP PkgConfig::TIFF
                      PkgConfig::OPENEXR ${GIF_LIBRARY})
