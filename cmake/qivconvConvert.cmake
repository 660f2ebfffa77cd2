# qivconv_convert(OUTPUT <qiv> PICTURE <type> <path>
#                 [MASK <type> <path>] [OUTPUT_VARIABLE <var>])
#
# Adds a custom command, as add_custom_command does, that converts the
# picture (and the mask) into the QIV file <qiv> with `qivtool convert`.
# List what OUTPUT_VARIABLE appends to <var> among the outputs a target
# depends on: the absolute path of <qiv>, or, for a name CMake cannot take
# as an output (one holding '#', '<' or '>'), a stamp file made beside the
# build's files once <qiv> is made. The command runs again when the
# picture, the mask or the tool changes; the build step's status is the
# tool's, a failure shows the tool's own line with its reason, and the tool
# makes the output's folder when it is missing. Relative source paths are
# taken from the current source folder, a relative <qiv> from the current
# build folder. The pictures are read as the type says: one of qivtool's
# --type keywords in any case (`qivtool convert --help` lists them), which
# the tool checks; AUTO (and a picture and mask of two kinds) lets the tool
# tell each by its content, then its name. Any name a file can have is taken but one holding ';',
# which CMake splits lists at.
#
# qivconv_convert_folder(OUTPUT_DIR <dir> SOURCE_DIR <dir> [MASK_SUFFIX <suffix>]
#                        [OUTPUT_VARIABLE <var>])
#
# Adds one custom command that converts every picture under SOURCE_DIR into
# OUTPUT_DIR, the tree mirrored, in one `qivtool convert --update --prune`
# run: the record of the runs kept in OUTPUT_DIR decides what is made
# again (a picture or mask changed, added or gone, a result changed), and
# results whose pictures are gone are removed (only those the tool made).
# The run writes a dependency file naming every picture, mask and folder it
# read, so that the build runs it again when any of them changes (a file
# added to a folder changes the folder) and a build with nothing changed
# has no work to do. OUTPUT_VARIABLE appends the rule's stamp file to <var>:
# list it among the outputs a target depends on. MASK_SUFFIX pairs
# NAME.tga with NAME<suffix> and a picture ending as its mask.

function(_qivconv_path out path base what)
  get_filename_component(absolute "${path}" ABSOLUTE BASE_DIR "${base}")
  if(absolute MATCHES ";")
    message(FATAL_ERROR "qivconv: the ${what} path \"${absolute}\" holds a ';', which CMake "
                        "splits lists at. Rename the file or folder.")
  endif()
  set(${out} "${absolute}" PARENT_SCOPE)
endfunction()

function(_qivconv_source out_type out_path spec what)
  list(LENGTH spec count)
  if(NOT count EQUAL 2)
    message(FATAL_ERROR "qivconv_convert: ${what} wants a type (a qivtool --type keyword or AUTO) and a path, "
                        "got \"${spec}\".")
  endif()
  list(GET spec 0 type)
  list(GET spec 1 path)
  if(type STREQUAL "" OR type MATCHES "^-")
    message(FATAL_ERROR "qivconv_convert: the ${what} type must be a qivtool --type keyword or AUTO, not \"${type}\".")
  endif()
  _qivconv_path(absolute "${path}" "${CMAKE_CURRENT_SOURCE_DIR}" "${what}")
  string(TOLOWER "${type}" type)
  set(${out_type} "${type}" PARENT_SCOPE)
  set(${out_path} "${absolute}" PARENT_SCOPE)
endfunction()

# Where a rule keeps its stamp: a name made from `key`, in the build folder.
function(_qivconv_stamp out kind key)
  string(MD5 hash "${key}")
  string(SUBSTRING "${hash}" 0 16 hash)
  set(${out} "${CMAKE_CURRENT_BINARY_DIR}/qivconv_stamps/${kind}-${hash}.stamp" PARENT_SCOPE)
endfunction()

# Appends `made` to the list the caller's OUTPUT_VARIABLE names, in the
# scope of the caller's caller.
macro(_qivconv_append_output made)
  if(ARG_OUTPUT_VARIABLE)
    set(list "${${ARG_OUTPUT_VARIABLE}}")
    list(APPEND list "${made}")
    set(${ARG_OUTPUT_VARIABLE} "${list}" PARENT_SCOPE)
  endif()
endmacro()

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
  set(type "${picture_type}")
  set(mask_args)
  if(DEFINED ARG_MASK OR "MASK" IN_LIST ARG_KEYWORDS_MISSING_VALUES)
    _qivconv_source(mask_type mask "${ARG_MASK}" "MASK")
    if(NOT mask_type STREQUAL picture_type)
      # qivtool reads the picture and the mask as one kind when told: let it
      # tell each by its content instead.
      set(type auto)
    endif()
    set(mask_args --mask "${mask}")
    list(APPEND depends "${mask}")
  endif()
  set(type_args)
  if(NOT type STREQUAL "auto")
    set(type_args --type ${type})
  endif()
  list(APPEND command ${type_args} "${picture}" ${mask_args} -o "${output}")
  set(made "${output}")
  set(stamp_command)
  if(output MATCHES "[#<>]")
    # CMake takes no such output name: the rule's output is a stamp.
    _qivconv_stamp(made file "${output}")
    get_filename_component(stamps "${made}" DIRECTORY)
    set(stamp_command COMMAND "${CMAKE_COMMAND}" -E make_directory "${stamps}" COMMAND "${CMAKE_COMMAND}" -E touch "${made}")
  endif()
  add_custom_command(
    OUTPUT "${made}"
    COMMAND ${command}
    ${stamp_command}
    DEPENDS ${depends} qivconv::qivtool
    COMMENT "Converting ${ARG_OUTPUT}"
    VERBATIM)
  _qivconv_append_output("${made}")
endfunction()

function(qivconv_convert_folder)
  cmake_parse_arguments(PARSE_ARGV 0 ARG "" "OUTPUT_DIR;SOURCE_DIR;MASK_SUFFIX;OUTPUT_VARIABLE" "")
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "qivconv_convert_folder: unknown arguments \"${ARG_UNPARSED_ARGUMENTS}\".")
  endif()
  if(NOT ARG_OUTPUT_DIR OR NOT ARG_SOURCE_DIR)
    message(FATAL_ERROR "qivconv_convert_folder: OUTPUT_DIR <dir> and SOURCE_DIR <dir> are both needed.")
  endif()
  _qivconv_path(output_dir "${ARG_OUTPUT_DIR}" "${CMAKE_CURRENT_BINARY_DIR}" "OUTPUT_DIR")
  _qivconv_path(source_dir "${ARG_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}" "SOURCE_DIR")
  _qivconv_stamp(stamp folder "${output_dir}")
  # The dependency file names its target as the build tool names the stamp:
  # relative to the top build folder, where the command runs.
  file(RELATIVE_PATH stamp_name "${CMAKE_BINARY_DIR}" "${stamp}")
  set(command qivconv::qivtool convert --quiet --update --prune "${source_dir}" --out-dir "${output_dir}"
      --depfile "${stamp_name}.d")
  if(ARG_MASK_SUFFIX)
    list(APPEND command --mask-suffix "${ARG_MASK_SUFFIX}")
  endif()
  # The dependency file goes to the build tool as qivtool writes it: CMake's
  # own rewriting of it (policy CMP0116) drops the escapes of '#' and '$'.
  cmake_policy(PUSH)
  cmake_policy(SET CMP0116 OLD)
  add_custom_command(
    OUTPUT "${stamp}"
    COMMAND ${command}
    COMMAND "${CMAKE_COMMAND}" -E touch "${stamp}"
    DEPFILE "${stamp}.d"
    WORKING_DIRECTORY "${CMAKE_BINARY_DIR}"
    DEPENDS qivconv::qivtool
    COMMENT "Converting the pictures under ${ARG_SOURCE_DIR}"
    VERBATIM)
  cmake_policy(POP)
  _qivconv_append_output("${stamp}")
endfunction()
