# zq_crash_add_symbols(<target> [OUTPUT_DIR dir] [UPLOAD_URL url] [DUMP_SYMS path])
#
# After <target> links, writes its Breakpad symbol file (dump_syms output) to
# <OUTPUT_DIR>/<debug file>/<debug id>/<debug file>.sym, the layout that
# minidump_stackwalk and symbol servers read; OUTPUT_DIR defaults to
# ${CMAKE_BINARY_DIR}/symbols. With UPLOAD_URL the file is then POSTed there
# as the raw request body (curl); a failed upload is a warning of the build.
#
# dump_syms: DUMP_SYMS, else the cache variable ZQ_DUMP_SYMS, else found on
# PATH (in the zq_crash_reporter source tree: the copy scripts/setup installs
# under .tools/). Without it the target gets no symbol step and configuring
# warns once. Breakpad's Linux dump_syms reads ELF only: Windows and macOS
# targets get no symbol step either.
#
# Sets the target property ZQ_CRASH_SYMBOLS_DIR to OUTPUT_DIR when the step
# is added.

# The helper that runs at build time lies beside this file (source tree and
# installed package alike).
set_property(GLOBAL PROPERTY ZQ_CRASH_SYMBOLS_HELPER
             "${CMAKE_CURRENT_LIST_DIR}/zq_crash_store_symbols.cmake")

function(zq_crash_add_symbols target)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "OUTPUT_DIR;UPLOAD_URL;DUMP_SYMS" "")
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "zq_crash_add_symbols: unknown arguments: ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT TARGET ${target})
    message(FATAL_ERROR "zq_crash_add_symbols: no target '${target}'")
  endif()
  zq_crash_add_codeview(${target})
  get_property(helper GLOBAL PROPERTY ZQ_CRASH_SYMBOLS_HELPER)

  if(WIN32 OR APPLE)
    _zq_crash_symbols_warn_once(
      "zq_crash_add_symbols: Breakpad's Linux dump_syms reads ELF files only, so "
      "${CMAKE_SYSTEM_NAME} targets get no symbol files")
    return()
  endif()

  set(dump_syms "${ARG_DUMP_SYMS}")
  if(NOT dump_syms)
    # Inside the source tree of zq_crash_reporter, the copy of scripts/setup.
    get_filename_component(tree "${helper}" DIRECTORY)
    get_filename_component(tree "${tree}/.." ABSOLUTE)
    set(hints)
    if(EXISTS "${tree}/src/client/zq_crash_client.h")
      set(hints HINTS "${tree}/.tools/node_modules/minidump/bin/linux-x64")
    endif()
    find_program(ZQ_DUMP_SYMS dump_syms ${hints}
                 DOC "Breakpad's dump_syms, which writes the symbol files of zq_crash_add_symbols")
    set(dump_syms "${ZQ_DUMP_SYMS}")
  endif()
  if(NOT dump_syms)
    _zq_crash_symbols_warn_once(
      "zq_crash_add_symbols: no dump_syms (Breakpad) found: no symbol files are written. "
      "Give -DZQ_DUMP_SYMS=/path/to/dump_syms, or put it on PATH.")
    return()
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
            -P "${helper}"
    COMMENT "Writing the Breakpad symbol file of ${target}"
    VERBATIM)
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
