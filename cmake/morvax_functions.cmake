# Build rules that make launchers with the morvax command, for morvax's own
# build and for every project that uses it: through find_package(morvax),
# whose morvaxConfig.cmake includes this file, or with morvax's source tree
# as a subproject (add_subdirectory, FetchContent).
#
# The rules run the executable target morvax::morvax: an imported target in
# an installation, an alias of the command built here otherwise. They depend
# on it and on the launcher image its property MORVAX_LAUNCHER_IMAGE names,
# so a new morvax remakes the launchers.
#
# morvax_add_onefile(<target> DIRECTORY <dir> OUTPUT <file> [MAIN <rel>]
#                    [LEVEL <n>] [EXCLUDE <pattern>...] [DEPENDS <dep>...]
#                    [TARGET_DIR <template> | CACHED])
#   Makes the launcher <file> out of <dir> with `morvax onefile`.
#
# morvax_add_payload(<target> DIRECTORY <dir> OUTPUT <block> [MAIN <rel>]
#                    [LEVEL <n>] [EXCLUDE <pattern>...] [DEPENDS <dep>...])
#   Packs <dir> into the payload block <block> with `morvax pack`.
#
# morvax_add_launcher(<target> PAYLOAD <block> OUTPUT <file> [NO_VERIFY]
#                     [TARGET_DIR <template> | CACHED] [DEPENDS <dep>...])
#   Makes the launcher <file> around <block> with `morvax build`. When
#   <block> is the OUTPUT of a morvax_add_payload() called before, <target>
#   is built after that one.
#
# Each creates <target>, a custom target built by default whose property
# MORVAX_OUTPUT holds the absolute path of what it makes. MAIN, LEVEL,
# EXCLUDE (one --exclude each), TARGET_DIR, CACHED and NO_VERIFY are the
# command's options of those names. A relative DIRECTORY is taken from the
# current source directory, a relative OUTPUT or PAYLOAD from the current
# binary directory; OUTPUT must lie outside DIRECTORY.
#
# What triggers a new pack: a directory that exists when CMake runs is read
# then (file(GLOB_RECURSE) with CONFIGURE_DEPENDS), and the rule depends on
# its files and directories: a changed file repacks, and a file added or
# removed changes its directory and is seen by the next build's check of the
# glob. Symbolic links are not followed. A directory that the build itself
# fills in does not exist yet when CMake first runs, or not whole: name what
# makes it in DEPENDS, the targets that write into it and the files that
# custom commands produce there.

if(CMAKE_VERSION VERSION_LESS 3.12)
  message(FATAL_ERROR "morvax's build rules need CMake 3.12 or later (file(GLOB_RECURSE ... CONFIGURE_DEPENDS))")
endif()
include_guard(GLOBAL)

# The functions below keep these policy settings, whatever the calling
# project's are.
cmake_policy(PUSH)
cmake_policy(VERSION 3.12)

# The command to run and what every rule running it depends on.
function(_morvax_tool out_command out_depends)
  if(NOT TARGET morvax::morvax)
    message(FATAL_ERROR "morvax: no target morvax::morvax here: call find_package(morvax) or add the morvax "
                        "source tree with add_subdirectory() in this directory or one above it")
  endif()
  get_target_property(aliased morvax::morvax ALIASED_TARGET)
  if(aliased)
    # A target of this build by name: built first, and a file dependency.
    set(depends ${aliased})
  else()
    set(depends $<TARGET_FILE:morvax::morvax>)
  endif()
  get_target_property(image morvax::morvax MORVAX_LAUNCHER_IMAGE)
  if(image)
    list(APPEND depends ${image})
  endif()
  set(${out_command} $<TARGET_FILE:morvax::morvax> PARENT_SCOPE)
  set(${out_depends} ${depends} PARENT_SCOPE)
endfunction()

# Fails on arguments that a function does not take and on missing ones.
function(_morvax_check_arguments function target unparsed missing_values)
  if(NOT "${unparsed}" STREQUAL "")
    message(FATAL_ERROR "${function}(${target}): unknown arguments: ${unparsed}")
  endif()
  if(NOT "${missing_values}" STREQUAL "")
    message(FATAL_ERROR "${function}(${target}): no value given for ${missing_values}")
  endif()
  foreach(required IN LISTS ARGN)
    if("${arg_${required}}" STREQUAL "")
      message(FATAL_ERROR "${function}(${target}) needs ${required}")
    endif()
  endforeach()
endfunction()

function(_morvax_absolute out path base)
  get_filename_component(absolute "${path}" ABSOLUTE BASE_DIR "${base}")
  set(${out} "${absolute}" PARENT_SCOPE)
endfunction()

# --main, --level and --exclude from MAIN, LEVEL and EXCLUDE.
function(_morvax_pack_options out)
  set(options "")
  if(NOT "${arg_MAIN}" STREQUAL "")
    list(APPEND options --main "${arg_MAIN}")
  endif()
  if(NOT "${arg_LEVEL}" STREQUAL "")
    list(APPEND options --level "${arg_LEVEL}")
  endif()
  foreach(pattern IN LISTS arg_EXCLUDE)
    list(APPEND options --exclude "${pattern}")
  endforeach()
  set(${out} ${options} PARENT_SCOPE)
endfunction()

# --target-dir or --cached from TARGET_DIR and CACHED.
function(_morvax_target_options out function target)
  set(options "")
  if(arg_CACHED AND NOT "${arg_TARGET_DIR}" STREQUAL "")
    message(FATAL_ERROR "${function}(${target}): TARGET_DIR and CACHED exclude each other")
  endif()
  if(arg_CACHED)
    set(options --cached)
  elseif(NOT "${arg_TARGET_DIR}" STREQUAL "")
    set(options --target-dir "${arg_TARGET_DIR}")
  endif()
  set(${out} ${options} PARENT_SCOPE)
endfunction()

# What the pack of directory depends on: every file and directory in it, as
# far as it exists now, links left out (a dangling one would stop the build).
function(_morvax_directory_depends out directory)
  set(depends "")
  if(IS_DIRECTORY "${directory}")
    file(GLOB_RECURSE entries CONFIGURE_DEPENDS LIST_DIRECTORIES true "${directory}/*")
    list(APPEND depends "${directory}")
    foreach(entry IN LISTS entries)
      if(NOT IS_SYMLINK "${entry}")
        list(APPEND depends "${entry}")
      endif()
    endforeach()
  endif()
  set(${out} ${depends} PARENT_SCOPE)
endfunction()

# The target for output, and the record of it on the target.
function(_morvax_output_target function target output)
  get_filename_component(output_directory "${output}" DIRECTORY)
  get_filename_component(output_name "${output}" NAME)
  if(output_name STREQUAL target AND output_directory STREQUAL CMAKE_CURRENT_BINARY_DIR)
    # Both generators would take the target and the file for one thing.
    message(FATAL_ERROR "${function}(${target}): the target cannot have the name of its OUTPUT in this binary "
                        "directory: name one of them otherwise")
  endif()
  add_custom_target(${target} ALL DEPENDS "${output}")
  set_property(TARGET ${target} PROPERTY MORVAX_OUTPUT "${output}")
endfunction()

function(morvax_add_onefile target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "CACHED" "DIRECTORY;MAIN;OUTPUT;LEVEL;TARGET_DIR" "EXCLUDE;DEPENDS")
  _morvax_check_arguments(morvax_add_onefile ${target} "${arg_UNPARSED_ARGUMENTS}" "${arg_KEYWORDS_MISSING_VALUES}"
                          DIRECTORY OUTPUT)
  _morvax_absolute(directory "${arg_DIRECTORY}" "${CMAKE_CURRENT_SOURCE_DIR}")
  _morvax_absolute(output "${arg_OUTPUT}" "${CMAKE_CURRENT_BINARY_DIR}")
  _morvax_pack_options(pack_options)
  _morvax_target_options(target_options morvax_add_onefile ${target})
  _morvax_tool(command tool_depends)
  _morvax_directory_depends(directory_depends "${directory}")
  get_filename_component(output_directory "${output}" DIRECTORY)
  add_custom_command(
    OUTPUT "${output}"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${output_directory}"
    COMMAND ${command} onefile "${directory}" -o "${output}" ${pack_options} ${target_options}
    DEPENDS ${tool_depends} ${directory_depends} ${arg_DEPENDS}
    COMMENT "Making launcher ${output} of ${directory}"
    VERBATIM)
  _morvax_output_target(morvax_add_onefile ${target} "${output}")
endfunction()

function(morvax_add_payload target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "DIRECTORY;MAIN;OUTPUT;LEVEL" "EXCLUDE;DEPENDS")
  _morvax_check_arguments(morvax_add_payload ${target} "${arg_UNPARSED_ARGUMENTS}" "${arg_KEYWORDS_MISSING_VALUES}"
                          DIRECTORY OUTPUT)
  _morvax_absolute(directory "${arg_DIRECTORY}" "${CMAKE_CURRENT_SOURCE_DIR}")
  _morvax_absolute(output "${arg_OUTPUT}" "${CMAKE_CURRENT_BINARY_DIR}")
  _morvax_pack_options(pack_options)
  _morvax_tool(command tool_depends)
  _morvax_directory_depends(directory_depends "${directory}")
  get_filename_component(output_directory "${output}" DIRECTORY)
  add_custom_command(
    OUTPUT "${output}"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${output_directory}"
    COMMAND ${command} pack "${directory}" -o "${output}" ${pack_options}
    DEPENDS ${tool_depends} ${directory_depends} ${arg_DEPENDS}
    COMMENT "Packing ${directory}"
    VERBATIM)
  _morvax_output_target(morvax_add_payload ${target} "${output}")
  # For morvax_add_launcher() of this block.
  set_property(GLOBAL PROPERTY "MORVAX_PAYLOAD_TARGET ${output}" ${target})
endfunction()

function(morvax_add_launcher target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "NO_VERIFY;CACHED" "PAYLOAD;OUTPUT;TARGET_DIR" "DEPENDS")
  _morvax_check_arguments(morvax_add_launcher ${target} "${arg_UNPARSED_ARGUMENTS}" "${arg_KEYWORDS_MISSING_VALUES}"
                          PAYLOAD OUTPUT)
  _morvax_absolute(payload "${arg_PAYLOAD}" "${CMAKE_CURRENT_BINARY_DIR}")
  _morvax_absolute(output "${arg_OUTPUT}" "${CMAKE_CURRENT_BINARY_DIR}")
  _morvax_target_options(options morvax_add_launcher ${target})
  if(arg_NO_VERIFY)
    list(APPEND options --no-verify)
  endif()
  _morvax_tool(command tool_depends)
  get_filename_component(output_directory "${output}" DIRECTORY)
  add_custom_command(
    OUTPUT "${output}"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${output_directory}"
    COMMAND ${command} build "${payload}" -o "${output}" ${options}
    DEPENDS "${payload}" ${tool_depends} ${arg_DEPENDS}
    COMMENT "Making launcher ${output}"
    VERBATIM)
  _morvax_output_target(morvax_add_launcher ${target} "${output}")
  get_property(payload_target GLOBAL PROPERTY "MORVAX_PAYLOAD_TARGET ${payload}")
  if(payload_target)
    add_dependencies(${target} ${payload_target})
  endif()
endfunction()

cmake_policy(POP)
