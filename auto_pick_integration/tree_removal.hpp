#pragma once

// Removes everything inside the directory open at `dir` (which stays open and in place).
// Iterative: a bounded number of descriptors and a flat stack whatever the depth. Directories
// the owner cannot read, write or enter are given owner permissions first; symbolic links are
// unlinked, never followed; other file systems mounted inside are left alone. Returns whether
// the directory ended up empty; never throws.
bool empty_directory_tree(int dir) noexcept;
