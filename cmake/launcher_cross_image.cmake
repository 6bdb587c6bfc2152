# The launcher image for aarch64, morvax-launcher-aarch64 beside morvax:
# the launcher's own sources (MORVAX_LAUNCHER_SOURCES and
# MORVAX_IMAGE_SOURCES), cross-compiled on the x86-64 build machine against
# musl's arm64 headers and linked fully static with musl's arm64 libc.a and
# Debian's arm64 libzstd.a. Debian 12:
#
#   dpkg --add-architecture arm64 && apt-get update
#   apt-get install g++-aarch64-linux-gnu musl-dev:arm64 libzstd-dev:arm64
#
# (musl-dev:arm64 brings aarch64-linux-musl-gcc, the cross gcc with musl's
# specs file). Without them the build goes on without the image, saying so.
#
# Appends the image to MORVAX_LAUNCHER_IMAGES and its target to
# MORVAX_LAUNCHER_IMAGE_TARGETS, and sets MORVAX_AARCH64_LAUNCHER_IMAGE
# (empty when it is not built) and MORVAX_AARCH64_CC, the cross C compiler
# (for the tests' aarch64 programs).

option(MORVAX_AARCH64_IMAGE "Build the aarch64 launcher image when its cross toolchain is found" ON)
set(MORVAX_AARCH64_LAUNCHER_IMAGE "")
set(MORVAX_AARCH64_CC "")

if(MORVAX_AARCH64_IMAGE AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  find_program(MORVAX_AARCH64_CXX aarch64-linux-gnu-g++)
  find_program(MORVAX_AARCH64_GCC aarch64-linux-gnu-gcc)
  find_program(MORVAX_AARCH64_MUSL_GCC aarch64-linux-musl-gcc)
  find_path(MORVAX_AARCH64_MUSL_INCLUDE_DIR stdio.h PATHS /usr/include/aarch64-linux-musl NO_DEFAULT_PATH)
  find_library(MORVAX_AARCH64_ZSTD_STATIC NAMES libzstd.a PATHS /usr/lib/aarch64-linux-gnu NO_DEFAULT_PATH)
  set(missing "")
  foreach(need MORVAX_AARCH64_CXX MORVAX_AARCH64_GCC MORVAX_AARCH64_MUSL_GCC MORVAX_AARCH64_MUSL_INCLUDE_DIR
          MORVAX_AARCH64_ZSTD_STATIC)
    if(NOT ${need})
      list(APPEND missing ${need})
    endif()
  endforeach()
  if(missing)
    message(WARNING "morvax: no aarch64 launcher image in this build (not found: ${missing}). On Debian: "
                    "dpkg --add-architecture arm64 && apt-get update && apt-get install g++-aarch64-linux-gnu "
                    "musl-dev:arm64 libzstd-dev:arm64")
  endif()
elseif(MORVAX_AARCH64_IMAGE)
  set(missing "an x86-64 build machine")
  message(STATUS "morvax: the aarch64 launcher image is made on x86-64 build machines only")
else()
  set(missing "MORVAX_AARCH64_IMAGE=OFF")
endif()

if(NOT missing)
  # Beside the build machine's image: in each configuration's directory
  # under a multi-config generator.
  set(MORVAX_AARCH64_LAUNCHER_IMAGE ${MORVAX_RUNTIME_DIR}/morvax-launcher-aarch64)
  if(MORVAX_MULTI_CONFIG)
    set(object_root ${PROJECT_BINARY_DIR}/launcher-aarch64/$<CONFIG>)
  else()
    set(object_root ${PROJECT_BINARY_DIR}/launcher-aarch64)
  endif()
  set(MORVAX_AARCH64_CC ${MORVAX_AARCH64_GCC})
  message(STATUS "morvax: aarch64 launcher image with ${MORVAX_AARCH64_CXX}")
  execute_process(COMMAND ${MORVAX_AARCH64_CXX} -print-file-name=include OUTPUT_VARIABLE gcc_include
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  # zstd's and xxhash's headers in a directory of their own, as for the
  # x86-64 image: the launcher sees musl's headers and these alone.
  set(header_dir ${PROJECT_BINARY_DIR}/aarch64-zstd-include)
  file(COPY ${MORVAX_ZSTD_INCLUDE_DIR}/zstd.h ${MORVAX_ZSTD_INCLUDE_DIR}/zstd_errors.h
       ${MORVAX_XXHASH_INCLUDE_DIR}/xxhash.h DESTINATION ${header_dir})

  # The flags of the host's launcher objects: the language, the build
  # type's, the warnings and the launcher's own; no sanitizers, which have
  # no static runtime.
  set(flags -std=c++20 -Wall -Wextra ${MORVAX_LAUNCHER_CXX_FLAGS})
  if(MORVAX_WERROR)
    list(APPEND flags -Werror)
  endif()
  foreach(config Debug Release RelWithDebInfo MinSizeRel)
    string(TOUPPER ${config} upper)
    separate_arguments(config_flags UNIX_COMMAND "${CMAKE_CXX_FLAGS_${upper}}")
    string(REPLACE ";" "$<SEMICOLON>" config_flags "${config_flags}")
    list(APPEND flags "$<$<CONFIG:${config}>:${config_flags}>")
  endforeach()
  list(APPEND flags -nostdinc -nostdinc++ -isystem ${MORVAX_AARCH64_MUSL_INCLUDE_DIR} -isystem ${gcc_include}
       -isystem ${header_dir} -I${PROJECT_SOURCE_DIR})

  set(objects "")
  foreach(source ${MORVAX_LAUNCHER_SOURCES} ${MORVAX_IMAGE_SOURCES})
    # Optimized for size but for the block's digest, which reads every byte
    # of the block (at -O2 whatever the build type: -O3 unrolls it past
    # what fits): the image's code and data then end below 192 KiB, and
    # its placeholder segment, on the next 64 KiB boundary, with them.
    set(size_flags -Os)
    if(source STREQUAL "payload/digest.cpp")
      set(size_flags -O2)
    endif()
    set(object ${object_root}/${source}.o)
    get_filename_component(object_dir ${object} DIRECTORY)
    add_custom_command(
      OUTPUT ${object}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${object_dir}
      COMMAND ${MORVAX_AARCH64_CXX} ${flags} ${size_flags} -MD -MF ${object}.d -c ${PROJECT_SOURCE_DIR}/${source}
              -o ${object}
      DEPENDS ${PROJECT_SOURCE_DIR}/${source}
      DEPFILE ${object}.d
      COMMENT "Compiling ${source} for aarch64"
      COMMAND_EXPAND_LISTS VERBATIM)
    list(APPEND objects ${object})
  endforeach()

  # Relro would only pad the file to a 64 KiB page: a static musl program
  # never makes it read-only.
  add_custom_command(
    OUTPUT ${MORVAX_AARCH64_LAUNCHER_IMAGE}
    COMMAND ${MORVAX_AARCH64_MUSL_GCC} -static ${MORVAX_IMAGE_LINK_FLAGS} -Wl,-T,${MORVAX_STATIC_IMAGE_LINK_SCRIPT}
            -Wl,-z,norelro -s
            -o ${MORVAX_AARCH64_LAUNCHER_IMAGE} ${objects} ${PROJECT_SOURCE_DIR}/payload_data/payload_segment.S
            ${MORVAX_AARCH64_ZSTD_STATIC}
    DEPENDS ${objects} ${PROJECT_SOURCE_DIR}/payload_data/payload_segment.S ${MORVAX_IMAGE_LINK_SCRIPT}
            ${MORVAX_STATIC_IMAGE_LINK_SCRIPT}
    COMMENT "Linking the static aarch64 launcher image"
    COMMAND_EXPAND_LISTS VERBATIM)
  add_custom_target(morvax_launcher_image_aarch64 ALL DEPENDS ${MORVAX_AARCH64_LAUNCHER_IMAGE})
  list(APPEND MORVAX_LAUNCHER_IMAGES ${MORVAX_AARCH64_LAUNCHER_IMAGE})
  list(APPEND MORVAX_LAUNCHER_IMAGE_TARGETS morvax_launcher_image_aarch64)
endif()
