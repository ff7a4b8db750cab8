# Build-time step of zq_crash_add_symbols (cmake -P): runs zq_dump_syms on one
# binary and stores its output as
# <ZQ_OUTPUT_DIR>/<debug file>/<debug id>/<name>.sym (<name>: the debug file's
# name without ".pdb", as stack walkers look it up), then POSTs it to
# ZQ_UPLOAD_URL when one is given: by zq_crash_symbols (ZQ_CRASH_SYMBOLS, with
# the token file ZQ_UPLOAD_TOKEN_FILE), else by curl.
#
# -DZQ_DUMP_SYMS=path -DZQ_BINARY=path -DZQ_OUTPUT_DIR=dir [-DZQ_UPLOAD_URL=url]
# [-DZQ_CRASH_SYMBOLS=path] [-DZQ_UPLOAD_TOKEN_FILE=file]
#
# Files are created exclusively with mode 0600 (mktemp) and renamed into
# place, so a reader never sees half a file; missing folders are made 0700.
cmake_minimum_required(VERSION 3.16)

foreach(variable ZQ_DUMP_SYMS ZQ_BINARY ZQ_OUTPUT_DIR)
  if(NOT ${variable})
    message(FATAL_ERROR "zq_crash_store_symbols: ${variable} is not set")
  endif()
endforeach()

# Makes |dir| with mode 0700 unless it is a directory already (another build
# step may make it at the same moment).
function(zq_make_private_dir dir)
  if(NOT IS_DIRECTORY "${dir}")
    execute_process(COMMAND mkdir -m 0700 -- "${dir}" RESULT_VARIABLE status ERROR_VARIABLE error)
    if(NOT IS_DIRECTORY "${dir}")
      message(FATAL_ERROR "zq_crash_store_symbols: cannot make ${dir}: ${error}")
    endif()
  endif()
endfunction()

if(NOT IS_DIRECTORY "${ZQ_OUTPUT_DIR}")
  get_filename_component(parent "${ZQ_OUTPUT_DIR}" DIRECTORY)
  file(MAKE_DIRECTORY "${parent}")
  zq_make_private_dir("${ZQ_OUTPUT_DIR}")
endif()

execute_process(COMMAND mktemp "${ZQ_OUTPUT_DIR}/.zq_symbols.XXXXXXXX"
                OUTPUT_VARIABLE temporary OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE status ERROR_VARIABLE error)
if(NOT status EQUAL 0 OR NOT EXISTS "${temporary}")
  message(FATAL_ERROR "zq_crash_store_symbols: cannot create a file in ${ZQ_OUTPUT_DIR}: ${error}")
endif()

# Removes the temporary file and stops the build with |text|.
function(zq_fail text)
  file(REMOVE "${temporary}")
  message(FATAL_ERROR "zq_crash_store_symbols: ${text}")
endfunction()

execute_process(COMMAND "${ZQ_DUMP_SYMS}" "${ZQ_BINARY}"
                OUTPUT_FILE "${temporary}" RESULT_VARIABLE status ERROR_VARIABLE error)
if(NOT status EQUAL 0)
  zq_fail("${ZQ_DUMP_SYMS} failed on ${ZQ_BINARY} (${status}): ${error}")
endif()
# What the symbol file lacks (no debug information, no build id) is worth
# seeing in the build's log.
if(error)
  string(STRIP "${error}" error)
  message("${error}")
endif()

# The first line: MODULE <os> <arch> <debug id> <debug file>.
file(READ "${temporary}" head LIMIT 4096)
string(FIND "${head}" "\n" line_end)
if(line_end GREATER 0)
  string(SUBSTRING "${head}" 0 ${line_end} module)
endif()
if(NOT module MATCHES "^MODULE [^ ]+ [^ ]+ ([0-9A-Fa-f]+) (.+)$")
  zq_fail("${ZQ_DUMP_SYMS} wrote no MODULE line for ${ZQ_BINARY}")
endif()
set(debug_id "${CMAKE_MATCH_1}")
set(debug_file "${CMAKE_MATCH_2}")
string(LENGTH "${debug_id}" id_length)
if(id_length GREATER 64)
  zq_fail("debug id '${debug_id}' of ${ZQ_BINARY} is longer than 64 digits")
endif()
# One plain path component: no separator, no list separator, no control
# character, not "." or "..".
set(controls)
foreach(code RANGE 1 31)
  string(ASCII ${code} character)
  string(APPEND controls "${character}")
endforeach()
string(ASCII 127 character)
string(APPEND controls "${character}")
if(debug_file MATCHES "[/;${controls}]" OR debug_file MATCHES "\\\\"
   OR debug_file STREQUAL "." OR debug_file STREQUAL "..")
  zq_fail("debug file name of ${ZQ_BINARY} is not a plain file name: '${debug_file}'")
endif()

zq_make_private_dir("${ZQ_OUTPUT_DIR}/${debug_file}")
zq_make_private_dir("${ZQ_OUTPUT_DIR}/${debug_file}/${debug_id}")
set(name "${debug_file}")
string(TOLOWER "${name}" lower_name)
if(lower_name MATCHES "\\.pdb$")
  string(REGEX REPLACE "\\.[^.]*$" "" name "${name}")
endif()
set(symbol_file "${ZQ_OUTPUT_DIR}/${debug_file}/${debug_id}/${name}.sym")
file(RENAME "${temporary}" "${symbol_file}")

if(ZQ_UPLOAD_URL AND ZQ_CRASH_SYMBOLS)
  set(token_arguments)
  if(ZQ_UPLOAD_TOKEN_FILE)
    set(token_arguments --token-file "${ZQ_UPLOAD_TOKEN_FILE}")
  endif()
  execute_process(COMMAND "${ZQ_CRASH_SYMBOLS}" upload --url "${ZQ_UPLOAD_URL}" ${token_arguments} "${symbol_file}"
                  RESULT_VARIABLE status OUTPUT_VARIABLE answer ERROR_VARIABLE error
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_STRIP_TRAILING_WHITESPACE)
  if(status EQUAL 0)
    message(STATUS "${debug_file}: ${answer}")
  else()
    message(WARNING "zq_crash_store_symbols: sending ${symbol_file} to ${ZQ_UPLOAD_URL} failed: ${error}")
  endif()
elseif(ZQ_UPLOAD_URL)
  if(ZQ_UPLOAD_TOKEN_FILE)
    message(WARNING "zq_crash_store_symbols: no zq_crash_symbols: ${symbol_file} is sent without its token")
  endif()
  find_program(curl curl)
  if(NOT curl)
    message(WARNING "zq_crash_store_symbols: no curl: ${symbol_file} was not sent to ${ZQ_UPLOAD_URL}")
    return()
  endif()
  execute_process(COMMAND "${curl}" --fail -sS --data-binary "@${symbol_file}"
                          -H "Content-Type: text/plain" "${ZQ_UPLOAD_URL}"
                  RESULT_VARIABLE status OUTPUT_VARIABLE answer ERROR_VARIABLE error
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_STRIP_TRAILING_WHITESPACE)
  if(status EQUAL 0)
    message(STATUS "${debug_file}: symbol file sent to ${ZQ_UPLOAD_URL}: ${answer}")
  else()
    message(WARNING "zq_crash_store_symbols: sending ${symbol_file} to ${ZQ_UPLOAD_URL} "
                    "failed (curl ${status}): ${error}")
  endif()
endif()
