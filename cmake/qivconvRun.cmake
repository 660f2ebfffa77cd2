# One qivconv_convert rule: runs the tool and fails, showing its report,
# unless the report's closing line says the file was written (the tool's
# exit status is always 1). Called as
#   cmake -DQIVCONV=<tool> -DOUTPUT=<qiv> -DPICTURE_TYPE=<type> -DPICTURE=<path>
#         [-DMASK_TYPE=<type> -DMASK=<path>] -P qivconvRun.cmake
# with absolute paths that hold no '*'.

# The tool's form of a path: every space as a '*'.
string(REPLACE " " "*" output "${OUTPUT}")
string(REPLACE " " "*" picture "${PICTURE}")
if(DEFINED MASK_TYPE)
  set(mask_type "${MASK_TYPE}")
  string(REPLACE " " "*" mask "${MASK}")
  set(mask "#${mask}")
else()
  set(mask_type "<NOONE>")
  set(mask "#")
endif()

execute_process(
  COMMAND "${QIVCONV}" 0 0 "${output}" "${PICTURE_TYPE}" "#${picture}" "${mask_type}" "${mask}" 0
  OUTPUT_VARIABLE report
  ERROR_VARIABLE errors)
string(REPLACE "\r\n" "\n" report "${report}")
if(NOT report MATCHES "\n DONE: Convert Successful!\n\n$")
  message(FATAL_ERROR "qivconv could not convert ${PICTURE} into ${OUTPUT}:\n${report}${errors}")
endif()
