#pragma once

#include <filesystem>

// A fresh, empty, owner-only directory with an unguessable name inside the temporary-files
// directory; owned by one case and removed with its whole tree when released.
class ScratchHome {
  public:
    ScratchHome(const ScratchHome&) = delete;
    ScratchHome& operator=(const ScratchHome&) = delete;
    // Removal failures are ignored: they must not change the case's outcome.
    ~ScratchHome();

    [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

  private:
    friend ScratchHome make_scratch_home();
    explicit ScratchHome(std::filesystem::path path) : path_(std::move(path)) {}

    std::filesystem::path path_;
};

// Fails the case with the underlying error when no directory can be made.
[[nodiscard]] ScratchHome make_scratch_home();
