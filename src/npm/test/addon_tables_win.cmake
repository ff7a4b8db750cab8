# Checks the tables of the win32-x64 addon (ADDON): it exports the Node-API
# module entry, imports only DLLs that Windows ships (the C++ run-time is
# linked in), and reaches NODE.EXE's Node-API functions through the
# delay-load helper alone (GNU ld's delay imports fill no data directory
# entry, so the helper's descriptor names are looked for in the file).
# Usage: cmake -DADDON=zq_crash_client.node -P addon_tables_win.cmake
find_program(OBJDUMP NAMES x86_64-w64-mingw32-objdump REQUIRED)
execute_process(COMMAND ${OBJDUMP} -p ${ADDON} OUTPUT_VARIABLE tables RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "objdump -p ${ADDON} failed (${status})")
endif()
foreach(wanted napi_register_module_v1 node_api_module_get_api_version_v1)
  if(NOT tables MATCHES "\\] ${wanted}\n")
    message(FATAL_ERROR "${ADDON} does not export ${wanted}")
  endif()
endforeach()
string(REGEX MATCHALL "DLL Name: [^\n]+" names "${tables}")
foreach(name IN LISTS names)
  string(TOLOWER "${name}" lower)
  if(NOT lower MATCHES "^dll name: (kernel32|msvcrt|ucrtbase|advapi32|user32|ntdll|ws2_32|dbghelp|shell32|ole32|bcrypt)\\.dll$")
    message(FATAL_ERROR "${ADDON} imports at load time: ${name}")
  endif()
endforeach()
file(STRINGS ${ADDON} delayed REGEX "^(NODE\\.EXE|node\\.exe|napi_define_properties|napi_throw_range_error)$")
foreach(wanted "node.exe|NODE.EXE" napi_define_properties napi_throw_range_error)
  if(NOT delayed MATCHES "(^|;)(${wanted})(;|$)")
    message(FATAL_ERROR "${ADDON} names no ${wanted} for the delay-load helper")
  endif()
endforeach()
message(STATUS "${ADDON}: exports the Node-API entry, delay-loads Node-API from the host executable")
