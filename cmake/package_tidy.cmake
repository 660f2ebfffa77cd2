# Run by CPack on the staged install before it builds a package: a Debian
# package wants its man pages compressed, a copyright file and a changelog.
# (CPACK_TEMPORARY_INSTALL_DIRECTORY is the staged tree.)
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
file(GLOB_RECURSE pages "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*.1")
list(FILTER pages INCLUDE REGEX "/man1/[^/]+\\.1$")
foreach(page IN LISTS pages)
  execute_process(COMMAND gzip -9nf "${page}" COMMAND_ERROR_IS_FATAL ANY)
endforeach()
file(GLOB_RECURSE licenses "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*LICENSE")
list(FILTER licenses INCLUDE REGEX "/doc/qivconv/LICENSE$")
foreach(license IN LISTS licenses)
  get_filename_component(doc "${license}" DIRECTORY)
  file(READ "${license}" text)
  file(WRITE "${doc}/copyright"
       "qivconv\n\nFiles: *\nCopyright: 2026 The qivconv developers\nLicense: MIT\n\n${text}")
  string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
  file(WRITE "${doc}/changelog"
       "qivconv (${CPACK_PACKAGE_VERSION}) unstable; urgency=medium\n\n"
       "  * Release ${CPACK_PACKAGE_VERSION}.\n\n"
       " -- ${CPACK_PACKAGE_CONTACT}  ${date}\n")
  execute_process(COMMAND gzip -9nf "${doc}/changelog" COMMAND_ERROR_IS_FATAL ANY)
endforeach()
