/*
 * Shares one keeper callback among all threads, while each thread records its own last kept home
 * until taken.
 */
#include <atomic>
#include <utility>

#include "scratch_home.hpp"

namespace {

std::atomic<HomeKeeper> keeper{nullptr};
thread_local std::optional<std::filesystem::path> kept_last;

}  // namespace

void set_home_keeper(HomeKeeper to) noexcept {
    // Relaxed order publishes only the pointer; data the keeper reads needs its own
    // synchronisation.
    keeper.store(to, std::memory_order_relaxed);
}

HomeKeeper home_keeper() noexcept {
    return keeper.load(std::memory_order_relaxed);
}

std::optional<std::filesystem::path> take_kept_home() noexcept {
    return std::exchange(kept_last, std::nullopt);
}

void note_kept_home(const std::filesystem::path& kept) noexcept {
    try {
        // Copying the path may allocate and throw, which would terminate this noexcept function.
        kept_last = kept;
    } catch (...) {
        kept_last.reset();  // without memory for its path, the home is kept unannounced
    }
}
