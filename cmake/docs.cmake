# The documents, in share/doc/qo: the README, the licence as Debian's
# copyright file, the changes of each version and docs/*.md, kept in a docs
# folder of their own so that the README's links to them still lead there.
install(FILES README.md CHANGELOG.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME copyright)
install(DIRECTORY docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs
        FILES_MATCHING PATTERN "*.md")
