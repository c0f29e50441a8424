# Included by CTest before it runs anything (set up by auto_pick_integration/CMakeLists.txt):
# one test per case the program lists, each running exactly that case with its own report.
# Nothing here reads the output of a run, so nothing the tool prints can change a verdict.

# Before the cases of a CTest run, whichever it selects, the reports of earlier runs go, so that
# the report folder holds this run's alone: CTest adds a fixture's setup to any selection of the
# tests that require it by itself.
add_test(auto_pick_integration_CLEAR_REPORTS "${auto_pick_cmake}" "-Dreports=${auto_pick_reports}"
         -P "${auto_pick_clear_reports}")
set_tests_properties(auto_pick_integration_CLEAR_REPORTS PROPERTIES
                     FIXTURES_SETUP auto_pick_reports)
list(APPEND auto_pick_properties FIXTURES_REQUIRED auto_pick_reports)

# Where the cases cannot be listed, a placeholder stands in their place, with every property of
# theirs, and fails saying why: a run selecting the cases by label then fails instead of finding
# no test.
function(add_placeholder name why)
    add_test(${name} "${auto_pick_cmake}" -E echo "${why}")
    set_tests_properties(${name} PROPERTIES ${auto_pick_properties}
                         FAIL_REGULAR_EXPRESSION "auto_pick_integration")
endfunction()
if(NOT EXISTS "${auto_pick_program}")
    add_placeholder(auto_pick_integration_NOT_BUILT
                    "auto_pick_integration is not built: nothing at ${auto_pick_program}")
    return()
endif()
execute_process(COMMAND ${auto_pick_emulator} "${auto_pick_program}" --gtest_list_tests
                OUTPUT_VARIABLE listing ERROR_VARIABLE listing_errors
                RESULT_VARIABLE listing_status TIMEOUT 60)
if(NOT listing_status EQUAL 0)
    set(why "auto_pick_integration --gtest_list_tests failed (${listing_status}): ${listing_errors}")
    message(WARNING "${why}")
    add_placeholder(auto_pick_integration_NOT_LISTED "${why}")
    return()
endif()
string(REPLACE "\n" ";" listing_lines "${listing}")
set(cases)
foreach(line IN LISTS listing_lines)
    if(line MATCHES "^([A-Za-z0-9_]+)\\.$")
        set(suite "${CMAKE_MATCH_1}")
    elseif(line MATCHES "^  ([A-Za-z0-9_]+)$")
        set(case "${suite}.${CMAKE_MATCH_1}")
        list(APPEND cases "${case}")
        add_test("${case}" ${auto_pick_emulator} "${auto_pick_program}" "--gtest_filter=${case}"
                 "--gtest_output=xml:${auto_pick_reports}/${case}.xml")
        set_tests_properties("${case}" PROPERTIES
            WORKING_DIRECTORY "${auto_pick_working_directory}"
            ENVIRONMENT "${auto_pick_environment}" ${auto_pick_properties})
    endif()
endforeach()
if(NOT cases)
    add_placeholder(auto_pick_integration_NOT_LISTED
                    "auto_pick_integration --gtest_list_tests listed no case: ${listing}")
endif()
