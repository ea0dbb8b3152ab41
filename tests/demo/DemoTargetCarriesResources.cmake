# Run by CTest in script mode: BUILD_DIR, SOURCE_DIR, RESOURCE_DIR and GENERATOR are given.
if(NOT GENERATOR MATCHES "Makefiles")
  # Only make's dry run prints each command; other generators print descriptions.
  message("skipped: the dry run needs a Makefile generator, not ${GENERATOR}")
  return()
endif()

# What the web server serves: every page and icon of app/resources and the page's script.
file(GLOB pages RELATIVE ${SOURCE_DIR}/app/resources ${SOURCE_DIR}/app/resources/*.html
     ${SOURCE_DIR}/app/resources/*.ico)
list(APPEND pages jquery-2.1.0.min.js)
list(LENGTH pages count)
if(count LESS 4)
  message(FATAL_ERROR "expected index.html, api.html, favicon.ico and jQuery, found: ${pages}")
endif()

# Custom targets are always out of date, so the dry run lists every copy that building the
# demo's target makes, whatever is built already.
execute_process(COMMAND make -n demo_programs WORKING_DIRECTORY ${BUILD_DIR}
                OUTPUT_VARIABLE commands ERROR_VARIABLE errors RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "make -n demo_programs failed (${result}): ${errors}")
endif()
set(missing "")
foreach(page ${pages})
  string(FIND "${commands}" "${RESOURCE_DIR}/${page}" at)
  if(at EQUAL -1)
    list(APPEND missing ${page})
  endif()
endforeach()
if(missing)
  message(FATAL_ERROR "building demo_programs does not put these into ${RESOURCE_DIR}: ${missing}")
endif()
message(STATUS "demo_programs copies ${pages} into ${RESOURCE_DIR}")
