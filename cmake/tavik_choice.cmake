# Checks the tavik chosen for the cases once every target of the whole build is known: an
# enclosing build may define its tool's target after adding this project. A wrong choice fails
# the configure here rather than as a puzzle at run time.
function(auto_pick_check_tavik choice file stand_in)
    set(recipe "For a tool built outside CMake (go build, cargo build), name the custom target "
               "that makes it in AUTO_PICK_TAVIK and the file it makes in AUTO_PICK_TAVIK_FILE "
               "(README: a tool built outside CMake).")
    if(IS_ABSOLUTE "${choice}")
        if(NOT EXISTS "${choice}" OR IS_DIRECTORY "${choice}")
            message(FATAL_ERROR "AUTO_PICK_TAVIK is ${choice}, which is not a file: name an "
                                "existing tavik executable, or the target that builds one. "
                                "${recipe}")
        endif()
    elseif(NOT TARGET "${choice}")
        message(FATAL_ERROR "AUTO_PICK_TAVIK is '${choice}', which is neither an absolute path "
                            "nor a target of this build: give an absolute path (a relative one "
                            "would be read against whichever folder a run starts in), or the "
                            "name of an executable target. An imported target counts only when "
                            "imported with GLOBAL: add_executable(${choice} IMPORTED GLOBAL).")
    else()
        get_target_property(type "${choice}" TYPE)
        if(type STREQUAL "UTILITY")
            if(NOT IS_ABSOLUTE "${file}")
                message(FATAL_ERROR "AUTO_PICK_TAVIK names the custom target '${choice}', which "
                                    "is no executable: AUTO_PICK_TAVIK_FILE must name, as an "
                                    "absolute path, the tavik it makes. ${recipe}")
            endif()
        elseif(NOT type STREQUAL "EXECUTABLE")
            message(FATAL_ERROR "AUTO_PICK_TAVIK names the target '${choice}', which is a "
                                "${type}, not an executable. ${recipe}")
        endif()
        # Seen here, at the top, but not from auto_pick_integration's own folder, where the
        # cases' tests name its file: each use there would fail the generation as "No target".
        get_target_property(imported "${choice}" IMPORTED)
        get_target_property(global "${choice}" IMPORTED_GLOBAL)
        if(imported AND NOT global)
            message(FATAL_ERROR "AUTO_PICK_TAVIK names the imported target '${choice}', which "
                                "only the folder that imports it can see, so "
                                "auto_pick_integration cannot run it. Import it with GLOBAL: "
                                "add_executable(${choice} IMPORTED GLOBAL).")
        endif()
    endif()
    if(choice STREQUAL stand_in AND TARGET tavik)
        message(WARNING "This build defines a target 'tavik', but auto_pick_integration tests "
                        "its own stand-in, as AUTO_PICK_TAVIK asks. To test your tavik, put "
                        "set(AUTO_PICK_TAVIK tavik) before adding auto_pick_integration.")
    endif()
endfunction()

cmake_language(EVAL CODE "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]]
    CALL auto_pick_check_tavik [[${AUTO_PICK_TAVIK}]] [[${AUTO_PICK_TAVIK_FILE}]]
    [[${AUTO_PICK_STAND_IN}]])")
