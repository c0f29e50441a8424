# GoogleTest, nlohmann-json and threads, each taken from an enclosing build when it already
# defines them.

set(AUTO_PICK_GTEST_SOURCE_DIR "" CACHE PATH
    "Build GoogleTest from these sources (e.g. /usr/src/googletest, for a cross build) instead of using the installed package")
if(NOT TARGET GTest::gtest)
    if(AUTO_PICK_GTEST_SOURCE_DIR)
        set(INSTALL_GTEST OFF CACHE BOOL "Install GoogleTest along with this project")
        add_subdirectory(${AUTO_PICK_GTEST_SOURCE_DIR} ${PROJECT_BINARY_DIR}/googletest
                         EXCLUDE_FROM_ALL SYSTEM)
        # Older sources define the libraries without the package's names.
        foreach(library gtest gtest_main gmock gmock_main)
            if(NOT TARGET GTest::${library})
                add_library(GTest::${library} ALIAS ${library})
            endif()
        endforeach()
    else()
        find_package(GTest REQUIRED)
    endif()
endif()

if(NOT TARGET nlohmann_json::nlohmann_json)
    if(CMAKE_CROSSCOMPILING)
        # The library is header-only, so the host's copy serves any target; its package would
        # put the host's whole include directory on the target compiler's path, so only its
        # own folder is exposed.
        find_path(AUTO_PICK_NLOHMANN_JSON_INCLUDE nlohmann/json.hpp NO_CMAKE_FIND_ROOT_PATH
                  REQUIRED)
        set(exposed ${PROJECT_BINARY_DIR}/host-headers)
        file(MAKE_DIRECTORY ${exposed})
        file(CREATE_LINK ${AUTO_PICK_NLOHMANN_JSON_INCLUDE}/nlohmann ${exposed}/nlohmann SYMBOLIC)
        add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
        target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${exposed})
    else()
        find_package(nlohmann_json 3 REQUIRED)
    endif()
endif()

find_package(Threads REQUIRED)
