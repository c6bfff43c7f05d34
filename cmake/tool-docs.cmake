# kiv_install_tool(TARGET NAME "what it is" [SECTION n] [FILE_ARGS] [PATHS options...] [PORTS options...])
#
# Installs a command-line tool with its man page and its bash completion,
# both made at build time from the tool's own --help and --version, so that
# neither can drift from the options. PATHS and PORTS name the options that
# take a file or a serial port; FILE_ARGS says the other arguments are files. A tool that was not built (no CLI11) is
# skipped. Extra man page sections come from tools/<folder>/<TARGET>.h2m
# when that file exists (help2man's include format).
find_program(KIV_HELP2MAN help2man)
find_program(KIV_AWK NAMES mawk gawk awk)
option(KIV_TOOL_DOCS "Make the tools' man pages and bash completions" ON)
if(KIV_TOOL_DOCS AND (NOT KIV_HELP2MAN OR NOT KIV_AWK))
  message(WARNING "help2man or awk not found (Debian: help2man): no man pages or completions")
endif()
if(KIV_TOOL_DOCS AND CMAKE_CROSSCOMPILING)
  message(STATUS "Cross-compiling: the tools cannot run here, so no man pages or completions")
endif()

function(kiv_install_tool target)
  cmake_parse_arguments(ARG "FILE_ARGS" "NAME;SECTION" "PATHS;PORTS" ${ARGN})
  if(NOT ARG_SECTION)
    set(ARG_SECTION 1)
  endif()
  if(NOT TARGET ${target})
    return()
  endif()
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  if(NOT KIV_TOOL_DOCS OR NOT KIV_HELP2MAN OR NOT KIV_AWK OR CMAKE_CROSSCOMPILING)
    return()
  endif()

  set(out ${CMAKE_CURRENT_BINARY_DIR}/tool-docs)
  set(man ${out}/${target}.${ARG_SECTION})
  set(completion ${out}/${target})
  get_target_property(source_dir ${target} SOURCE_DIR)
  set(include_args "")
  set(include_file ${source_dir}/${target}.h2m)
  if(EXISTS ${include_file})
    set(include_args --include=${include_file})
  else()
    set(include_file "")
  endif()
  # help2man takes the date from SOURCE_DATE_EPOCH when set (package builds),
  # so the page is the same on every rebuild.
  add_custom_command(OUTPUT ${man}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out}
    COMMAND ${KIV_HELP2MAN} --no-info --section=${ARG_SECTION} --name=${ARG_NAME} ${include_args}
            --output=${man}.raw $<TARGET_FILE:${target}>
    COMMAND sed -f ${PROJECT_SOURCE_DIR}/cmake/man-breaks.sed ${man}.raw > ${man}
    DEPENDS ${target} ${include_file} ${PROJECT_SOURCE_DIR}/cmake/man-breaks.sed
    COMMENT "Man page of ${target}"
    VERBATIM)
  string(JOIN " " paths ${ARG_PATHS})
  string(JOIN " " ports ${ARG_PORTS})
  set(args "")
  if(ARG_FILE_ARGS)
    set(args files)
  endif()
  set(awk_script ${PROJECT_SOURCE_DIR}/cmake/bash-completion.awk)
  add_custom_command(OUTPUT ${completion}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out}
    COMMAND sh -c "\"$1\" --help >\"$2.help\" && \"$3\" -v tool=\"$4\" -v paths=\"$5\" -v ports=\"$6\" -v args=\"$7\" -f \"$8\" \"$2.help\" >\"$2\" || { rm -f \"$2\"; exit 1; }"
            sh $<TARGET_FILE:${target}> ${completion} ${KIV_AWK} ${target} "${paths}" "${ports}" "${args}" ${awk_script}
    DEPENDS ${target} ${awk_script}
    COMMENT "Bash completion of ${target}"
    VERBATIM)
  add_custom_target(${target}-docs ALL DEPENDS ${man} ${completion})
  install(FILES ${man} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${ARG_SECTION})
  install(FILES ${completion} DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
endfunction()
