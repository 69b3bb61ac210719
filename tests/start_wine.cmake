# Starts wine's server, and through wineboot the services it runs (services.exe,
# winedevice.exe, plugplay.exe, rpcss.exe ...), each with no standard stream of ctest's:
# a Linux process started under wine inherits the Linux standard output and error of the
# wine process that started it, and these live until every program of the prefix has
# ended.  A test that started them would hold ctest until the whole run ended, past the
# test's own timeout.  A server that runs already (tools/windows_ci.sh keeps one) is kept;
# one started here stays a minute after the last program, so that each test starts warm.
#   cmake -DWINESERVER=<wineserver> -DWINE=<wine launcher list> -P start_wine.cmake
execute_process(COMMAND ${WINESERVER} -p60 INPUT_FILE /dev/null OUTPUT_FILE /dev/null ERROR_FILE /dev/null)
execute_process(COMMAND ${WINE} wineboot INPUT_FILE /dev/null OUTPUT_FILE /dev/null ERROR_FILE /dev/null
                RESULT_VARIABLE booted)
if(NOT booted EQUAL 0)
  message(FATAL_ERROR "wineboot failed (${booted}): wine cannot start its programs here")
endif()
