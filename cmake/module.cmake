# One static library per module folder: ostrel_<name>, built from every .cpp beside its
# CMakeLists.txt. Its dependencies are public, so a test linking a module gets what it needs.
set(OSTREL_WARNINGS -Wall -Wextra -Werror)

function(ostrel_module name)
  cmake_parse_arguments(M "" "" "DEPS;LIBS;SOURCES" ${ARGN})
  if(NOT M_SOURCES)
    file(GLOB M_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  set(target ostrel_${name})
  if(M_SOURCES)
    add_library(${target} STATIC ${M_SOURCES})
    target_compile_options(${target} PRIVATE ${OSTREL_WARNINGS})
    set(scope PUBLIC)
  else()
    add_library(${target} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(${target} ${scope} ${PROJECT_SOURCE_DIR}/src)
  target_compile_features(${target} ${scope} cxx_std_20)
  foreach(dep IN LISTS M_DEPS)
    target_link_libraries(${target} ${scope} ostrel_${dep})
  endforeach()
  target_link_libraries(${target} ${scope} ${M_LIBS})
  set_property(GLOBAL APPEND PROPERTY OSTREL_MODULES ${target})
endfunction()

# Builds a text file into the program: a .cpp defining
#   std::string_view <symbol>() in namespace ostrel::resources
# with the file's bytes exactly, added to the given target.
function(ostrel_embed target file symbol)
  set(src ${PROJECT_SOURCE_DIR}/resources/${file})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embed_${symbol}.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DIN=${src} -DOUT=${out} -DSYMBOL=${symbol}
            -P ${PROJECT_SOURCE_DIR}/cmake/embed.cmake
    DEPENDS ${src} ${PROJECT_SOURCE_DIR}/cmake/embed.cmake
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
