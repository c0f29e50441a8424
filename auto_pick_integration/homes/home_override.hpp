#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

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
    ~HomeOverride() { (void)restore(); }

    // Puts the earlier state back, once: the error that kept it from being restored, if any.
    std::error_code restore();

  private:
    friend HomeOverride override_home(const std::filesystem::path& home);
    explicit HomeOverride(std::optional<std::string> previous) : previous_(std::move(previous)) {}

    std::optional<std::string> previous_;
    bool restored_ = false;
};

// Fails the case, naming the variable, when it cannot be set.
[[nodiscard]] HomeOverride override_home(const std::filesystem::path& home);

}  // namespace auto_pick
