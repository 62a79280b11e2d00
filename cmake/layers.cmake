# ulvenor_layer(folder [library ...]): a static library of folder/*.cpp that
# links the named libraries (short names for the project's own layers).
#
# Headers are included as "folder/name.h". Each library publishes a view
# directory holding one link, folder -> the source folder, instead of the
# source root, so a file sees the folders of its own library and of the
# libraries it links, and no others.
function(ulvenor_layer folder)
  get_filename_component(name "${folder}" NAME)
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/${folder}/*.cpp")
  list(FILTER sources EXCLUDE REGEX "/main(_win)?\\.cpp$")
  if(WIN32)
    list(FILTER sources EXCLUDE REGEX "_posix\\.cpp$")
  else()
    list(FILTER sources EXCLUDE REGEX "_win\\.cpp$")
  endif()
  add_library(ulvenor_${name} STATIC ${sources})

  # A nested folder such as tools/publish gets a link for that folder only.
  set(view "${CMAKE_BINARY_DIR}/layers/${name}")
  get_filename_component(parent "${view}/${folder}" DIRECTORY)
  file(MAKE_DIRECTORY "${parent}")
  if(NOT EXISTS "${view}/${folder}")
    file(CREATE_LINK "${CMAKE_SOURCE_DIR}/${folder}" "${view}/${folder}" SYMBOLIC)
  endif()
  target_include_directories(ulvenor_${name} PUBLIC "${view}")
  target_compile_options(ulvenor_${name} PRIVATE ${warnings})

  foreach(used ${ARGN})
    if(TARGET ulvenor_${used})
      target_link_libraries(ulvenor_${name} PUBLIC ulvenor_${used})
    else()
      target_link_libraries(ulvenor_${name} PUBLIC ${used})
    endif()
  endforeach()
endfunction()
