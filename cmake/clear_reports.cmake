# Run by CTest before the cases (cmake -Dreports=FOLDER -P clear_reports.cmake): removes the
# case reports an earlier run left in FOLDER, the files named as the cases name theirs and
# nothing else, so that the folder holds only the reports of the run that follows.
file(GLOB stale LIST_DIRECTORIES false "${reports}/auto_pick_integration.*.xml")
if(stale)
    file(REMOVE ${stale})
endif()
