# qivconv_convert(OUTPUT <qiv> PICTURE <TGA|BMP> <path> [MASK <TGA|BMP> <path>]
#                 [OUTPUT_VARIABLE <var>])
#
# Adds a custom command, as add_custom_command does, that converts the
# picture (and the mask) into the QIV file <qiv> with `qivtool convert`.
# List <qiv> among the outputs a target depends on; OUTPUT_VARIABLE appends
# its absolute path to <var>. The command runs again when the picture, the
# mask or the tool changes; the build step's status is the tool's, a
# failure shows the tool's own line with its reason, and the tool makes the
# output's folder when it is missing. Relative source paths are taken from
# the current source folder, a relative <qiv> from the current build
# folder. The pictures are read as the type keyword says (where picture and
# mask differ in type, each is told by its content, then its name).

function(_qivconv_path out path base what)
  get_filename_component(absolute "${path}" ABSOLUTE BASE_DIR "${base}")
  if(absolute MATCHES ";")
    message(FATAL_ERROR "qivconv_convert: the ${what} path \"${absolute}\" holds a ';', which CMake "
                        "splits lists at. Rename the file or folder.")
  endif()
  set(${out} "${absolute}" PARENT_SCOPE)
endfunction()

function(_qivconv_source out_type out_path spec what)
  list(LENGTH spec count)
  if(NOT count EQUAL 2)
    message(FATAL_ERROR "qivconv_convert: ${what} wants a type (TGA or BMP) and a path, got \"${spec}\".")
  endif()
  list(GET spec 0 type)
  list(GET spec 1 path)
  if(NOT type STREQUAL "TGA" AND NOT type STREQUAL "BMP")
    message(FATAL_ERROR "qivconv_convert: the ${what} type must be TGA or BMP, not \"${type}\".")
  endif()
  _qivconv_path(absolute "${path}" "${CMAKE_CURRENT_SOURCE_DIR}" "${what}")
  string(TOLOWER "${type}" type)
  set(${out_type} "${type}" PARENT_SCOPE)
  set(${out_path} "${absolute}" PARENT_SCOPE)
endfunction()

function(qivconv_convert)
  cmake_parse_arguments(PARSE_ARGV 0 ARG "" "OUTPUT;OUTPUT_VARIABLE" "PICTURE;MASK")
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "qivconv_convert: unknown arguments \"${ARG_UNPARSED_ARGUMENTS}\".")
  endif()
  if(NOT ARG_OUTPUT)
    message(FATAL_ERROR "qivconv_convert: OUTPUT <qiv> is missing.")
  endif()
  _qivconv_path(output "${ARG_OUTPUT}" "${CMAKE_CURRENT_BINARY_DIR}" "OUTPUT")
  _qivconv_source(picture_type picture "${ARG_PICTURE}" "PICTURE")
  # The command as a list built here: no argument of it is ever empty.
  set(command qivconv::qivtool convert --quiet)
  set(depends "${picture}")
  set(type_args --type ${picture_type})
  set(mask_args)
  if(DEFINED ARG_MASK OR "MASK" IN_LIST ARG_KEYWORDS_MISSING_VALUES)
    _qivconv_source(mask_type mask "${ARG_MASK}" "MASK")
    if(NOT mask_type STREQUAL picture_type)
      # qivtool reads the picture and the mask as one kind when told: let it
      # tell each by its content instead.
      set(type_args)
    endif()
    set(mask_args --mask "${mask}")
    list(APPEND depends "${mask}")
  endif()
  list(APPEND command ${type_args} "${picture}" ${mask_args} -o "${output}")
  add_custom_command(
    OUTPUT "${output}"
    COMMAND ${command}
    DEPENDS ${depends} qivconv::qivtool
    COMMENT "Converting ${ARG_OUTPUT}"
    VERBATIM)
  if(ARG_OUTPUT_VARIABLE)
    set(list "${${ARG_OUTPUT_VARIABLE}}")
    list(APPEND list "${output}")
    set(${ARG_OUTPUT_VARIABLE} "${list}" PARENT_SCOPE)
  endif()
endfunction()
