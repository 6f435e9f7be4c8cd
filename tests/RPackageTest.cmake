# The R package's test: R CMD INSTALL -l LIBRARY SOURCE/r-package (eight make jobs), then its
# testthat suite, with the velmora binary CLI for the comparisons with the command line.
# Run by CTest as cmake -DR=... -DRSCRIPT=... -DSOURCE=... -DLIBRARY=... -DCLI=... -DCUDA=ON|OFF -P.
file(REMOVE_RECURSE ${LIBRARY})
file(MAKE_DIRECTORY ${LIBRARY})
set(ENV{MAKEFLAGS} -j8)
set(ENV{VELMORA_CUDA} ${CUDA})
execute_process(COMMAND ${R} CMD INSTALL -l ${LIBRARY} ${SOURCE}/r-package
                RESULT_VARIABLE status OUTPUT_VARIABLE log ERROR_VARIABLE log)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "R CMD INSTALL of ${SOURCE}/r-package failed (${status}):\n${log}")
endif()
message(STATUS "R CMD INSTALL -l ${LIBRARY} r-package: done")

set(ENV{R_LIBS} ${LIBRARY})
set(ENV{VELMORA_CLI} ${CLI})
set(ENV{VELMORA_SOURCE_DIR} ${SOURCE})
execute_process(
  COMMAND ${RSCRIPT} -e
          "library(velmora); testthat::test_dir('${SOURCE}/r-package/tests/testthat', reporter = 'summary', stop_on_failure = TRUE)"
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the R package's tests failed (${status})")
endif()
