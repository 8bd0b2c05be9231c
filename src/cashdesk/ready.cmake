# The cash-desk library, the test driver and their tests stand on the pipes, lock files and
# logger of the units, and on the EFTP header and the result tables. Until all of them are in
# the tree those targets are not declared, so the rest of the project still builds.
set(KIV_CASHDESK_READY TRUE)
foreach(_kiv_need units/proc/pipes.h units/files/flock.h units/files/paths.h log/slogger.h
                  proxy/eftp/header.h cashdesk/results/results.h)
  if(NOT EXISTS "${PROJECT_SOURCE_DIR}/src/${_kiv_need}")
    set(KIV_CASHDESK_READY FALSE)
  endif()
endforeach()
