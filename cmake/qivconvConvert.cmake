# qivconv_convert(OUTPUT <qiv> PICTURE <TGA|BMP> <path> [MASK <TGA|BMP> <path>])
#
# Adds a custom command, as add_custom_command does, that converts the
# picture (and the mask) into the QIV file <qiv>. List <qiv> among the
# outputs a target depends on. The command runs again when the picture, the
# mask or the tool changes, and fails the build step, showing the tool's
# report, unless the conversion succeeded. Relative source paths are taken
# from the current source folder, a relative <qiv> from the current build
# folder.

set(_QIVCONV_RUNNER "${CMAKE_CURRENT_LIST_DIR}/qivconvRun.cmake")

# The absolute form of `path`, which the tool can be given: it reads every
# '*' of a path as a space, so a path that holds one cannot be expressed.
function(_qivconv_path out path base what)
  get_filename_component(absolute "${path}" ABSOLUTE BASE_DIR "${base}")
  if(absolute MATCHES "[*]")
    message(FATAL_ERROR "qivconv_convert: the ${what} path \"${absolute}\" holds a '*', which qivconv "
                        "reads as a space: this path cannot be given to it. Rename the file or folder.")
  endif()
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
  set(${out_type} "${type}" PARENT_SCOPE)
  set(${out_path} "${absolute}" PARENT_SCOPE)
endfunction()

function(qivconv_convert)
  cmake_parse_arguments(PARSE_ARGV 0 ARG "" "OUTPUT" "PICTURE;MASK")
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "qivconv_convert: unknown arguments \"${ARG_UNPARSED_ARGUMENTS}\".")
  endif()
  if(NOT ARG_OUTPUT)
    message(FATAL_ERROR "qivconv_convert: OUTPUT <qiv> is missing.")
  endif()
  _qivconv_path(output "${ARG_OUTPUT}" "${CMAKE_CURRENT_BINARY_DIR}" "OUTPUT")
  _qivconv_source(picture_type picture "${ARG_PICTURE}" "PICTURE")
  set(mask_args)
  set(depends "${picture}")
  if(DEFINED ARG_MASK OR "MASK" IN_LIST ARG_KEYWORDS_MISSING_VALUES)
    _qivconv_source(mask_type mask "${ARG_MASK}" "MASK")
    set(mask_args "-DMASK_TYPE=${mask_type}" "-DMASK=${mask}")
    list(APPEND depends "${mask}")
  endif()
  get_filename_component(folder "${output}" DIRECTORY)
  file(MAKE_DIRECTORY "${folder}")
  add_custom_command(
    OUTPUT "${output}"
    COMMAND "${CMAKE_COMMAND}" "-DQIVCONV=$<TARGET_FILE:qivconv::qivconv>" "-DOUTPUT=${output}"
            "-DPICTURE_TYPE=${picture_type}" "-DPICTURE=${picture}" ${mask_args} -P "${_QIVCONV_RUNNER}"
    DEPENDS ${depends} "$<TARGET_FILE:qivconv::qivconv>" "${_QIVCONV_RUNNER}"
    COMMENT "Converting ${ARG_OUTPUT}"
    VERBATIM)
endfunction()
