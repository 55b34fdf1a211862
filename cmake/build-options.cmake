# The flags every target of this project is built with: warnings, -Werror
# (QO_WERROR), the sanitizers (QO_SANITIZE) and QO_VERSION, which --version
# prints. They are held by an interface target and given to each target of
# the project's own folders, never set for the whole folder, so that a
# project that takes qo in with add_subdirectory keeps its own flags.
add_library(qo_build_options INTERFACE)
target_compile_options(qo_build_options INTERFACE -Wall -Wextra -Wpedantic
                       $<$<BOOL:${QO_WERROR}>:-Werror>)
target_compile_definitions(qo_build_options INTERFACE
                           QO_VERSION="${PROJECT_VERSION}")
if(QO_SANITIZE)
  target_compile_options(qo_build_options INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=all
    -fno-omit-frame-pointer)
  target_link_options(qo_build_options INTERFACE -fsanitize=address,undefined)
endif()

# Gives qo_build_options to every target built in this project's folders
# (the library, the programs, the tests, the benchmark), whoever added it.
# Only the build tree sees it: the installed qo::qo does not carry it. A
# program that links qo in the build tree gets its link options, which a
# sanitized library needs.
function(qo_apply_build_options)
  set(dirs ${PROJECT_SOURCE_DIR})
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target ${targets})
      get_target_property(type ${target} TYPE)
      if(NOT type STREQUAL "INTERFACE_LIBRARY" AND NOT type STREQUAL "UTILITY")
        target_link_libraries(${target} PRIVATE
                              $<BUILD_INTERFACE:qo_build_options>)
      endif()
    endforeach()
  endwhile()
endfunction()
