# The four media libraries, as PkgConfig::<name> with <name>_FOUND. Linux needs them all. A Windows build may lack any:
# the modules that stand on it then leave those source files out.

find_package(PkgConfig REQUIRED)

macro(jme_media_library name)
    if(WIN32)
        pkg_check_modules(${name} QUIET IMPORTED_TARGET ${ARGN})
    else()
        pkg_check_modules(${name} REQUIRED IMPORTED_TARGET ${ARGN})
    endif()
    if(NOT ${name}_FOUND)
        message(NOTICE "jme: ${name} was not found for this target; what needs it is left out")
    endif()
endmacro()

jme_media_library(avcodec libavcodec libavutil)
jme_media_library(x264 x264)
jme_media_library(vo_aacenc vo-aacenc)
jme_media_library(speexdsp speexdsp)
