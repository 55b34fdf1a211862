# qo_install_man_page(man/NAME.SECTION.in): the page gets the project's
# version and is installed gzipped, as Debian keeps manual pages, into the
# man folder of its section. CMake compresses it itself, so no gzip program
# is needed; a page is compressed again only when its text has changed.
function(qo_install_man_page source)
  get_filename_component(name ${source} NAME_WLE)
  string(REGEX REPLACE ".*\\.([^.]+)$" "\\1" section ${name})
  set(page ${PROJECT_BINARY_DIR}/man/${name})
  configure_file(${source} ${page} @ONLY)
  if(NOT EXISTS ${page}.gz OR ${page} IS_NEWER_THAN ${page}.gz)
    file(ARCHIVE_CREATE OUTPUT ${page}.gz PATHS ${page} FORMAT raw
         COMPRESSION GZip COMPRESSION_LEVEL 9)
  endif()
  install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endfunction()
