# The bash completion of qo-client, installed where bash-completion looks
# for it: its completionsdir as pkg-config tells it, taken relative to
# bash-completion's own prefix so that it lands under ours too, or else
# share/bash-completion/completions under our prefix.
# QO_BASH_COMPLETION_DIR, when set, is used instead.
set(QO_BASH_COMPLETION_DIR "" CACHE STRING
    "Where the bash completion of qo-client goes (empty: as found at configure time)")
if(QO_BASH_COMPLETION_DIR)
  set(qo_completion_dir ${QO_BASH_COMPLETION_DIR})
else()
  set(qo_completion_dir ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions)
  find_package(PkgConfig QUIET)
  if(PKG_CONFIG_FOUND)
    pkg_get_variable(qo_bc_dir bash-completion completionsdir)
    pkg_get_variable(qo_bc_prefix bash-completion prefix)
    string(REGEX REPLACE "/$" "" qo_bc_prefix "${qo_bc_prefix}")
    string(FIND "${qo_bc_dir}" "${qo_bc_prefix}/" at)
    if(qo_bc_prefix AND at EQUAL 0)
      string(LENGTH "${qo_bc_prefix}/" skip)
      string(SUBSTRING "${qo_bc_dir}" ${skip} -1 qo_completion_dir)
    endif()
  endif()
endif()
install(FILES completion/qo-client.bash DESTINATION ${qo_completion_dir}
        RENAME qo-client)
