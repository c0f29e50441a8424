# Included by CTest before it runs anything (set up by auto_pick_integration/CMakeLists.txt):
# one test per case the program lists, each running exactly that case with its own report.
# Nothing here reads the output of a run, so nothing the tool prints can change a verdict.
if(NOT EXISTS "${auto_pick_program}")
    add_test(auto_pick_integration_NOT_BUILT auto_pick_integration_NOT_BUILT)
    return()
endif()
execute_process(COMMAND ${auto_pick_emulator} "${auto_pick_program}" --gtest_list_tests
                OUTPUT_VARIABLE listing ERROR_VARIABLE listing_errors
                RESULT_VARIABLE listing_status TIMEOUT 60)
if(NOT listing_status EQUAL 0)
    # Runs the listing again as a test, so that the failure shows where the cases would be.
    message(WARNING "auto_pick_integration --gtest_list_tests failed (${listing_status}): "
                    "${listing_errors}")
    add_test(auto_pick_integration_NOT_LISTED ${auto_pick_emulator} "${auto_pick_program}"
             --gtest_list_tests)
    return()
endif()
string(REPLACE "\n" ";" listing_lines "${listing}")
foreach(line IN LISTS listing_lines)
    if(line MATCHES "^([A-Za-z0-9_]+)\\.$")
        set(suite "${CMAKE_MATCH_1}")
    elseif(line MATCHES "^  ([A-Za-z0-9_]+)$")
        set(case "${suite}.${CMAKE_MATCH_1}")
        add_test("${case}" ${auto_pick_emulator} "${auto_pick_program}" "--gtest_filter=${case}"
                 "--gtest_output=xml:${auto_pick_reports}/${case}.xml")
        set_tests_properties("${case}" PROPERTIES
            WORKING_DIRECTORY "${auto_pick_working_directory}"
            ENVIRONMENT "${auto_pick_environment}" ${auto_pick_properties})
    endif()
endforeach()
