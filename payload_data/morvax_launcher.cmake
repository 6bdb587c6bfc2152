# morvax_add_launcher(<target> PAYLOAD <block> OUTPUT <executable> [NO_VERIFY])
#
# Builds the launcher <executable> around the payload block <block> with
# `morvax build`, the same step the command line uses. The launcher is
# rebuilt when the block, the morvax command or the launcher image change.
function(morvax_add_launcher target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "NO_VERIFY" "PAYLOAD;OUTPUT" "")
  if(NOT arg_PAYLOAD OR NOT arg_OUTPUT)
    message(FATAL_ERROR "morvax_add_launcher(${target}) needs PAYLOAD and OUTPUT")
  endif()
  set(extra "")
  if(arg_NO_VERIFY)
    set(extra --no-verify)
  endif()
  add_custom_command(
    OUTPUT ${arg_OUTPUT}
    COMMAND $<TARGET_FILE:morvax> build ${arg_PAYLOAD} -o ${arg_OUTPUT} ${extra}
    MAIN_DEPENDENCY ${arg_PAYLOAD}
    DEPENDS morvax morvax_launcher_image
    COMMENT "Building launcher ${arg_OUTPUT}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${arg_OUTPUT})
endfunction()

# morvax_add_payload(<target> DIRECTORY <dir> MAIN <rel> OUTPUT <block>
#                    [LEVEL <n>] [DEPENDS <files>...])
#
# Packs <dir> into the payload block <block> with `morvax pack`.
function(morvax_add_payload target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "DIRECTORY;MAIN;OUTPUT;LEVEL" "DEPENDS")
  if(NOT arg_LEVEL)
    set(arg_LEVEL 19)
  endif()
  add_custom_command(
    OUTPUT ${arg_OUTPUT}
    COMMAND $<TARGET_FILE:morvax> pack ${arg_DIRECTORY} -o ${arg_OUTPUT} --main ${arg_MAIN} --level ${arg_LEVEL}
    DEPENDS morvax ${arg_DEPENDS}
    COMMENT "Packing ${arg_DIRECTORY}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${arg_OUTPUT})
endfunction()
