#pragma once

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <utility>

namespace auto_pick {

// Owns one descriptor (POSIX) or handle (Windows) and closes it when released.
template <typename Raw, Raw kNone, auto kClose>
class Owned {
  public:
    Owned() = default;
    explicit Owned(Raw raw) noexcept : raw_(raw) {}
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    Owned(Owned&& other) noexcept : raw_(std::exchange(other.raw_, kNone)) {}
    Owned& operator=(Owned&& other) noexcept {
        if (this != &other) {
            reset();
            raw_ = std::exchange(other.raw_, kNone);
        }
        return *this;
    }
    ~Owned() { reset(); }

    [[nodiscard]] Raw get() const noexcept { return raw_; }
    [[nodiscard]] bool open() const noexcept { return raw_ != kNone; }
    void reset() noexcept {
        if (raw_ != kNone) kClose(raw_);
        raw_ = kNone;
    }

  private:
    Raw raw_ = kNone;
};

#ifdef _WIN32
using Handle = Owned<HANDLE, nullptr, CloseHandle>;
#else
using Fd = Owned<int, -1, close>;
#endif

}  // namespace auto_pick
