# The installed package of the library: find_package(qo CONFIG) gives the
# target qo::qo, and qo.pc serves pkg-config.
include(CMakePackageConfigHelpers)

set(QO_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/qo)
install(EXPORT qoTargets NAMESPACE qo:: DESTINATION ${QO_CMAKE_DIR})
configure_package_config_file(cmake/qoConfig.cmake.in
  ${PROJECT_BINARY_DIR}/qoConfig.cmake INSTALL_DESTINATION ${QO_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/qoConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/qoConfig.cmake
              ${PROJECT_BINARY_DIR}/qoConfigVersion.cmake
        DESTINATION ${QO_CMAKE_DIR})

# qo.pc finds the prefix from its own place (pkg-config's pcfiledir), so it
# stays right when the prefix is chosen at install time with
# `cmake --install DIR --prefix PREFIX`. Absolute install dirs are used as
# they are.
set(QO_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR
   IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(QO_PC_PREFIX ${CMAKE_INSTALL_PREFIX})
  set(QO_PC_LIBDIR ${CMAKE_INSTALL_FULL_LIBDIR})
  set(QO_PC_INCLUDEDIR ${CMAKE_INSTALL_FULL_INCLUDEDIR}/libqo)
else()
  file(RELATIVE_PATH QO_PC_UP /${QO_PC_DIR} /)
  string(REGEX REPLACE "/$" "" QO_PC_UP "${QO_PC_UP}")
  set(QO_PC_PREFIX "\${pcfiledir}/${QO_PC_UP}")
  set(QO_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(QO_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}/libqo")
endif()
configure_file(cmake/qo.pc.in ${PROJECT_BINARY_DIR}/qo.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/qo.pc DESTINATION ${QO_PC_DIR})
