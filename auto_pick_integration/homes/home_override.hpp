#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "process_environment.hpp"

namespace auto_pick {

// The tool's home: the one variable of its own environment that the program changes, for the
// length of a case.
inline constexpr const char* kHomeVariable = "ZQT_HOME";

// Points ZQT_HOME at a case's scratch home and puts the earlier value (or its absence) back
// when released.
class HomeOverride {
  public:
    HomeOverride(const HomeOverride&) = delete;
    HomeOverride& operator=(const HomeOverride&) = delete;
    // Fails the case if the variable cannot be restored, unless a failure is already unwinding.
    ~HomeOverride() noexcept(false);  // NOLINT(bugprone-exception-escape): may fail the case

  private:
    friend HomeOverride override_home(const std::filesystem::path& home);
    HomeOverride(std::optional<std::string> previous, int exceptions_at_start)
        : previous_(std::move(previous)), exceptions_at_start_(exceptions_at_start) {}

    std::optional<std::string> previous_;
    int exceptions_at_start_;
};

[[nodiscard]] HomeOverride override_home(const std::filesystem::path& home);

}  // namespace auto_pick
