# zq_crash_add_symbols(<target> [OUTPUT_DIR dir] [UPLOAD_URL url]
#                      [UPLOAD_TOKEN_FILE file] [DUMP_SYMS path])
#
# After <target> links, writes its Breakpad symbol file to
# <OUTPUT_DIR>/<debug file>/<debug id>/<name>.sym, the layout that
# minidump_stackwalk and symbol servers read (<name> is the debug file's name
# without ".pdb"); OUTPUT_DIR defaults to ${CMAKE_BINARY_DIR}/symbols. With
# UPLOAD_URL (a collector, e.g. http://127.0.0.1:8723) the file then goes
# there by zq_crash_symbols, unless the collector has it already, with the
# token in UPLOAD_TOKEN_FILE (a private file); without zq_crash_symbols it is
# POSTed to UPLOAD_URL as the raw request body (curl, no token). A failed
# upload is a warning of the build.
#
# The file is written by zq_dump_syms, which runs on Linux and reads ELF
# targets (DWARF) and Windows targets: PE images with their PDB (MSVC,
# clang-cl, clang and lld) or with DWARF (mingw-w64). Which zq_dump_syms:
# DUMP_SYMS, else the cache variable ZQ_DUMP_SYMS, else the one this tree
# builds (target zq_dump_syms), else the installed package's, else the first
# on PATH (a cross build for Windows finds the Linux build's in this tree).
# Without one the target gets no symbol step and configuring warns once.
#
# Sets the target property ZQ_CRASH_SYMBOLS_DIR to OUTPUT_DIR when the step
# is added.

# The helper that runs at build time lies beside this file (source tree and
# installed package alike).
set_property(GLOBAL PROPERTY ZQ_CRASH_SYMBOLS_HELPER
             "${CMAKE_CURRENT_LIST_DIR}/zq_crash_store_symbols.cmake")

# Build trees configured before zq_dump_syms cached Breakpad's dump_syms in
# ZQ_DUMP_SYMS (found, not chosen): forget that choice.
get_property(_zq_dump_syms_doc CACHE ZQ_DUMP_SYMS PROPERTY HELPSTRING)
if(_zq_dump_syms_doc STREQUAL "Breakpad's dump_syms, which writes the symbol files of zq_crash_add_symbols")
  unset(ZQ_DUMP_SYMS CACHE)
endif()
unset(_zq_dump_syms_doc)

function(zq_crash_add_symbols target)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "OUTPUT_DIR;UPLOAD_URL;UPLOAD_TOKEN_FILE;DUMP_SYMS" "")
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "zq_crash_add_symbols: unknown arguments: ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT TARGET ${target})
    message(FATAL_ERROR "zq_crash_add_symbols: no target '${target}'")
  endif()
  zq_crash_add_codeview(${target})
  get_property(helper GLOBAL PROPERTY ZQ_CRASH_SYMBOLS_HELPER)
  if(APPLE)
    _zq_crash_symbols_warn_once("zq_crash_add_symbols: zq_dump_syms reads ELF and PE files; macOS targets "
                                "get no symbol files")
    return()
  endif()

  set(dump_syms "${ARG_DUMP_SYMS}")
  if(NOT dump_syms AND ZQ_DUMP_SYMS)
    set(dump_syms "${ZQ_DUMP_SYMS}")
  endif()
  set(tool_target)
  if(NOT dump_syms AND TARGET zq_dump_syms)
    set(dump_syms "$<TARGET_FILE:zq_dump_syms>")
    set(tool_target zq_dump_syms)
  endif()
  if(NOT dump_syms)
    # The installed package: bin/ beside lib/ (or lib/<multiarch>/); this
    # source tree: the Linux preset's build, for the cross build.
    get_filename_component(package_dir "${helper}" DIRECTORY)
    get_filename_component(tree "${package_dir}/.." ABSOLUTE)
    find_program(zq_dump_syms_program zq_dump_syms NO_CACHE
                 HINTS "${package_dir}/../../../bin" "${package_dir}/../../../../bin" "${tree}/build/linux/bin")
    set(dump_syms "${zq_dump_syms_program}")
  endif()
  if(NOT dump_syms)
    _zq_crash_symbols_warn_once(
      "zq_crash_add_symbols: no zq_dump_syms found: no symbol files are written. Give "
      "-DZQ_DUMP_SYMS=/path/to/zq_dump_syms, or put it on PATH (a Windows cross build in this tree "
      "finds the one of the linux preset's build).")
    return()
  endif()

  # zq_crash_symbols, which uploads: this tree's, else beside zq_dump_syms,
  # else the first on PATH.
  set(symbols_command)
  if(ARG_UPLOAD_URL)
    if(TARGET zq_crash_symbols)
      set(symbols_command "$<TARGET_FILE:zq_crash_symbols>")
      list(APPEND tool_target zq_crash_symbols)
    elseif(NOT dump_syms MATCHES "^\\$<")
      get_filename_component(dump_syms_dir "${dump_syms}" DIRECTORY)
      find_program(zq_crash_symbols_program zq_crash_symbols NO_CACHE HINTS "${dump_syms_dir}")
      set(symbols_command "${zq_crash_symbols_program}")
    endif()
  endif()

  set(output_dir "${ARG_OUTPUT_DIR}")
  if(NOT output_dir)
    set(output_dir "${CMAKE_BINARY_DIR}/symbols")
  endif()
  get_filename_component(output_dir "${output_dir}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_BINARY_DIR}")

  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND "${CMAKE_COMMAND}"
            "-DZQ_DUMP_SYMS=${dump_syms}"
            "-DZQ_BINARY=$<TARGET_FILE:${target}>"
            "-DZQ_OUTPUT_DIR=${output_dir}"
            "-DZQ_UPLOAD_URL=${ARG_UPLOAD_URL}"
            "-DZQ_UPLOAD_TOKEN_FILE=${ARG_UPLOAD_TOKEN_FILE}"
            "-DZQ_CRASH_SYMBOLS=${symbols_command}"
            -P "${helper}"
    COMMENT "Writing the Breakpad symbol file of ${target}"
    VERBATIM)
  if(tool_target)
    add_dependencies(${target} ${tool_target})
  endif()
  set_property(TARGET ${target} PROPERTY ZQ_CRASH_SYMBOLS_DIR "${output_dir}")
endfunction()

# zq_crash_add_codeview(<target>)
#
# Links a Windows <target> built by mingw-w64 (GCC or clang; GNU ld 2.35 or
# later, or lld) with a CodeView record that names <output name>.pdb, which
# the linker writes beside the target: the debug id by which a crash dump's
# module record finds the target's symbol file. zq_crash_add_symbols calls
# it. MSVC and clang-cl write the record themselves (/DEBUG, as CMake's
# Debug and RelWithDebInfo configurations link); other systems have build
# ids. A linker without --pdb= gets a warning and no record.
function(zq_crash_add_codeview target)
  get_target_property(type ${target} TYPE)
  if(NOT WIN32 OR MSVC OR NOT type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|MODULE_LIBRARY)$")
    return()
  endif()
  get_property(languages GLOBAL PROPERTY ENABLED_LANGUAGES)
  set(language C)
  if(CXX IN_LIST languages)
    set(language CXX)
  endif()
  include(CheckLinkerFlag)
  check_linker_flag(${language} "LINKER:--pdb=" ZQ_CRASH_LINKER_WRITES_PDB)
  if(NOT ZQ_CRASH_LINKER_WRITES_PDB)
    _zq_crash_symbols_warn_once(
      "zq_crash_add_codeview: the linker takes no --pdb= (GNU ld 2.35 or later and lld do), so "
      "Windows targets get no CodeView record and their crash dumps no debug id")
    return()
  endif()
  target_link_options(${target} PRIVATE "LINKER:--pdb=")
endfunction()

# One warning per configure run, however many targets ask.
function(_zq_crash_symbols_warn_once)
  string(CONCAT text ${ARGN})
  get_property(warned GLOBAL PROPERTY _ZQ_CRASH_SYMBOLS_WARNED)
  if(NOT "${text}" IN_LIST warned)
    set_property(GLOBAL APPEND PROPERTY _ZQ_CRASH_SYMBOLS_WARNED "${text}")
    message(WARNING "${text}")
  endif()
endfunction()
