# Import libraries that bind a system DLL on its first call rather than when
# the program starts. Under Wine, loading the shell, COM, window and drawing
# DLLs takes about 50 ms of every start, and most commands (a launch with
# nothing to do, a check, a repair from the console) call none of them.
#
# ulvenor_delay_import(dll) makes the IMPORTED library delayed_<dll> from the
# toolchain's own import library lib<dll>.a: its functions listed by nm, made
# into a delay-load library by dlltool, at configure time. MinGW's runtime
# binds the calls (__delayLoadHelper2). The entry point limits DLL loads to the
# system folder before any call binds.
function(ulvenor_delay_import dll)
  find_library(import_library NAMES "lib${dll}.a" NO_CACHE REQUIRED)
  set(folder "${CMAKE_BINARY_DIR}/delay-imports")
  set(definition "${folder}/${dll}.def")
  set(library "${folder}/lib${dll}_delay.a")
  if(NOT EXISTS "${library}" OR "${import_library}" IS_NEWER_THAN "${library}")
    execute_process(COMMAND "${CMAKE_NM}" "${import_library}" OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)
    string(REGEX MATCHALL " I __imp_[A-Za-z0-9_]+" functions "${symbols}")
    list(TRANSFORM functions REPLACE "^ I __imp_" "")
    list(REMOVE_DUPLICATES functions)
    list(SORT functions)
    list(JOIN functions "\n" exports)
    file(WRITE "${definition}" "LIBRARY ${dll}.dll\nEXPORTS\n${exports}\n")
    execute_process(COMMAND "${CMAKE_DLLTOOL}" --input-def "${definition}" --output-delaylib "${library}"
                            --dllname "${dll}.dll" COMMAND_ERROR_IS_FATAL ANY)
  endif()
  add_library(delayed_${dll} STATIC IMPORTED GLOBAL)
  set_target_properties(delayed_${dll} PROPERTIES IMPORTED_LOCATION "${library}")
endfunction()
