# What `cmake --install` puts in place: the programs, the stand-in monitoring
# library, the crash client library with its headers, a CMake package
# (find_package(zq_crash_client)) and a pkg-config file; and, for the Windows
# build, a zip of all of it (cpack -G ZIP).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(zq_programs zq_crash_reporter zq_crash_config zq_crash_demo)
if(TARGET zq_crash_collector)
  list(APPEND zq_programs zq_crash_collector zq_crash_symbols)
endif()
# zq_dump_syms, which zq_crash_add_symbols of the installed package finds
# in bin/ (Linux).
if(TARGET zq_dump_syms)
  list(APPEND zq_programs zq_dump_syms)
endif()
install(TARGETS ${zq_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The monitoring library, which the reporter loads when first needed: Windows
# from beside the reporter; Linux from beside it, else from ../lib.
install(TARGETS quarlin
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})

# The client library, static and shared, exported as zq::zq_crash_client and
# zq::zq_crash_client_shared.
install(TARGETS zq_crash_client zq_crash_client_shared EXPORT zq_crash_client_targets
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${CMAKE_SOURCE_DIR}/src/client/zq_crash_client.h
              ${CMAKE_SOURCE_DIR}/src/client/zq_crash_annotations.h
              ${CMAKE_SOURCE_DIR}/src/client/zq_crash_breadcrumbs.h
              ${CMAKE_SOURCE_DIR}/src/client/zq_crash_attachments.h
              ${CMAKE_SOURCE_DIR}/src/client/zq_crash_consent.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
set(zq_package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/zq_crash_client)
install(EXPORT zq_crash_client_targets NAMESPACE zq:: DESTINATION ${zq_package_dir})
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/zq_crash_clientConfig.cmake.in
  ${CMAKE_BINARY_DIR}/zq_crash_clientConfig.cmake INSTALL_DESTINATION ${zq_package_dir})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/zq_crash_clientConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
# zq_crash_add_symbols and its build-time helper, which it finds beside itself.
install(FILES ${CMAKE_BINARY_DIR}/zq_crash_clientConfig.cmake
              ${CMAKE_BINARY_DIR}/zq_crash_clientConfigVersion.cmake
              ${CMAKE_SOURCE_DIR}/cmake/ZqCrashSymbols.cmake
              ${CMAKE_SOURCE_DIR}/cmake/zq_crash_store_symbols.cmake
        DESTINATION ${zq_package_dir})
# The way from <libdir>/pkgconfig back up to the prefix, so that the file
# names whatever prefix `cmake --install --prefix` was given.
file(RELATIVE_PATH ZQ_PC_PREFIX_FROM_PCFILEDIR "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
string(REGEX REPLACE "/$" "" ZQ_PC_PREFIX_FROM_PCFILEDIR "${ZQ_PC_PREFIX_FROM_PCFILEDIR}")
configure_file(${CMAKE_SOURCE_DIR}/cmake/zq_crash_client.pc.in
               ${CMAKE_BINARY_DIR}/zq_crash_client.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/zq_crash_client.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The collector as a system service (Linux): the unit, naming the program
# under the prefix given at install time, and its user, where systemd looks
# for them under the prefix (lib/systemd/system, lib/sysusers.d).
if(TARGET zq_crash_collector)
  install(CODE "
    file(READ \"${CMAKE_SOURCE_DIR}/packaging/zq-crash-collector.service.in\" unit)
    string(REPLACE \"@ZQ_COLLECTOR_PROGRAM@\" \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/zq_crash_collector\"
           unit \"\${unit}\")
    file(WRITE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/system/zq-crash-collector.service\" \"\${unit}\")
    message(STATUS \"Installing: \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/system/zq-crash-collector.service\")")
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/zq-crash-collector.sysusers DESTINATION lib/sysusers.d
          RENAME zq-crash-collector.conf)
endif()

set(CPACK_PACKAGE_NAME zq_crash_reporter)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR ZIP)
if(WIN32)
  set(CPACK_SYSTEM_NAME win64)
endif()
include(CPack)
