# Browser tests: Debian's Chromium, driven by playwright-core under node's test
# runner, against the real velmora-pc and the stand-in analysis service. Included
# from tests/CMakeLists.txt; the npm packages come from the committed lock file
# (scripts/bootstrap runs `npm ci` in tests/e2e).
find_program(VELMORA_NODE NAMES node nodejs)
if(NOT VELMORA_NODE)
  message(WARNING "node not found: the browser tests (e2e) are not registered")
  return()
endif()

if(TARGET velmora-dev-service)
  set(velmora_e2e_dev_service $<TARGET_FILE:velmora-dev-service>)
else()
  set(velmora_e2e_dev_service ${PROJECT_BINARY_DIR}/tools/dev-service/velmora-dev-service)
endif()

add_test(NAME e2e
         COMMAND ${VELMORA_NODE} --test --test-concurrency=1 --test-reporter=tap
         WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
set_tests_properties(e2e PROPERTIES
  TIMEOUT 900
  ENVIRONMENT "VELMORA_PC=$<TARGET_FILE:velmora-pc>;VELMORA_DEV_SERVICE=${velmora_e2e_dev_service};VELMORA_E2E_SCREENSHOTS=${PROJECT_BINARY_DIR}/e2e-screenshots;VELMORA_DEFAULT_SERVER_URL=${VELMORA_DEFAULT_SERVER_URL}")
