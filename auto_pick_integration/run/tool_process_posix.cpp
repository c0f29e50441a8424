#include "tool_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <optional>
#include <utility>

#include "descriptors.hpp"
#include "interruption.hpp"
#include "process_environment.hpp"
#include "run_keeper.hpp"
#include "signal_names.hpp"
#include "unique_fd.hpp"

namespace auto_pick {

namespace {

[[noreturn]] void run_failed_with(std::string what, int error,
                                  RunError::Kind kind = RunError::Kind::failed) {
    throw RunError{kind, std::move(what), std::strerror(error),
                   std::error_code(error, std::generic_category())};
}

struct Pipe {
    Fd read;
    Fd write;
};

// A close-on-exec pipe.
Pipe make_pipe() {
    std::array<int, 2> raw{};
    if (make_cloexec_pipe(raw, false) != 0) run_failed_with("cannot create a pipe", errno);
    return {Fd(raw[0]), Fd(raw[1])};
}

void set_nonblocking(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        run_failed_with("cannot prepare a pipe", errno);
    }
}

// A SIGCHLD ignored when the program started (kept across exec) makes the kernel reap the tool
// by itself, leaving nothing to wait for.
void default_child_signal() noexcept {
    struct sigaction current {};
    if (sigaction(SIGCHLD, nullptr, &current) != 0) return;
    if (current.sa_handler == SIG_IGN || (current.sa_flags & SA_NOCLDWAIT) != 0) {
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        sigaction(SIGCHLD, &dfl, nullptr);
    }
}

// The tool's argument list and environment, as exec takes them.
struct ExecLists {
    std::vector<std::string> argv;
    std::vector<std::string> env;
    std::vector<char*> argv_ptrs;
    std::vector<char*> env_ptrs;

    ExecLists(const ToolCommand& command, const RunLimits& limits)
        : argv(limits.launcher),
          env(child_environment(environment_entries(), command.environment)) {
        argv.push_back(command.executable.string());
        argv.insert(argv.end(), command.arguments.begin(), command.arguments.end());
        for (std::string& arg : argv) argv_ptrs.push_back(arg.data());
        argv_ptrs.push_back(nullptr);
        for (std::string& entry : env) env_ptrs.push_back(entry.data());
        env_ptrs.push_back(nullptr);
    }
    // A launcher named without a slash is looked up on the PATH.
    [[nodiscard]] bool search_path() const { return argv.front().find('/') == std::string::npos; }
};

// Milliseconds from now until `until` (none: for ever), as poll takes them.
int poll_timeout(std::optional<std::chrono::steady_clock::time_point> until) noexcept {
    if (!until) return -1;
    return static_cast<int>(std::max<long long>(
        0, std::chrono::ceil<std::chrono::milliseconds>(*until - std::chrono::steady_clock::now())
               .count()));
}

// Drains one output stream into `into`, failing the run when it goes past `limit`. Returns false
// at end of stream.
bool read_some(Fd& fd, std::string& into, std::size_t limit, const char* stream) {
    std::array<char, kReadChunk> chunk;
    while (true) {
        const ssize_t n = read(fd.get(), chunk.data(), chunk.size());
        if (n > 0) {
            if (static_cast<std::size_t>(n) > limit - into.size()) {
                throw RunError{RunError::Kind::past_capture_limit, stream, {}, {}};
            }
            into.append(chunk.data(), static_cast<std::size_t>(n));
            return true;
        }
        if (n == 0) return false;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        run_failed_with(std::string("reading ") + stream, errno);
    }
}

// Takes what the ended tool left in its pipes, without waiting for anything more.
void take_what_is_left(Fd& fd, std::string& into) {
    std::array<char, kReadChunk> chunk;
    while (fd.open()) {
        const ssize_t n = read(fd.get(), chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        into.append(chunk.data(), static_cast<std::size_t>(n));
    }
}

// A keeper killed at its run's end, still exiting: the run does not wait for it, and the next
// run's end reaps it (ours and unreaped until then, or until the program ends, so its pid names
// no other).
pid_t exiting_keeper = -1;

void reap_exiting_keeper() noexcept {
    if (exiting_keeper < 0) return;
    while (waitpid(exiting_keeper, nullptr, 0) < 0 && errno == EINTR) {
    }
    exiting_keeper = -1;
}

// A keeper gone without a last word was killed (by the tool, say): the tool died with it, and
// what it started is out of reach.
[[noreturn]] void keeper_killed() {
    throw RunError{
        RunError::Kind::failed, "waiting for the tool", "the run's keeper was killed", {}};
}

// The run's keeper (see run_keeper.hpp), as the program sees it: a child of its own, started
// for the run and ended with it, and the link they talk over.
class KeeperLink {
  public:
    // Forks the keeper, which starts the tool; fails the run when either cannot start.
    KeeperLink(const ExecLists& lists, std::string_view payload, const Pipe& in, const Pipe& out,
               const Pipe& err) {
        std::array<int, 2> ends{};
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends.data()) != 0) {
            run_failed_with("cannot create a socket", errno);
        }
        link_ = Fd(ends[0]);
        Fd keeper_end(ends[1]);
        for (const int end : ends) fcntl(end, F_SETFD, FD_CLOEXEC);
        const KeeperPlan plan{lists.argv_ptrs[0],  lists.argv_ptrs.data(), lists.env_ptrs.data(),
                              lists.search_path(), in.read.get(),          out.write.get(),
                              err.write.get(),     in.write.get(),         payload.data(),
                              payload.size(),      keeper_end.get()};
        pid_ = fork();
        if (pid_ == 0) keep_run(plan);
        if (pid_ < 0) run_failed_with(lists.argv.front(), errno, RunError::Kind::not_started);
        // Only the keeper holds its end: a keeper gone before it says a word is an end of file.
        keeper_end.reset();
        const std::optional<KeeperNews> first = next(std::nullopt);
        if (first && first->kind == KeeperNews::started) {
            set_nonblocking(link_.get());
            return;
        }
        reap();
        if (first && first->kind == KeeperNews::not_started) {
            run_failed_with(lists.argv.front(), first->value, RunError::Kind::not_started);
        }
        keeper_killed();
    }
    KeeperLink(const KeeperLink&) = delete;
    KeeperLink& operator=(const KeeperLink&) = delete;
    ~KeeperLink() { (void)end(); }

    [[nodiscard]] int fd() const noexcept { return link_.get(); }
    // Whether the keeper's end of the link has closed: it has ended.
    [[nodiscard]] bool gone() const noexcept { return gone_; }
    // Whether a record read with an earlier one waits here, which no poll of the link shows.
    [[nodiscard]] bool holds_news() const noexcept { return filled_ >= sizeof(KeeperNews); }

    // The next record, waiting until `until` at most (none: for ever); none on the link's end of
    // file or when the time has come.
    std::optional<KeeperNews> next(
        std::optional<std::chrono::steady_clock::time_point> until) noexcept {
        while (filled_ < sizeof(KeeperNews)) {
            pollfd link{link_.get(), POLLIN, 0};
            const int ready = poll(&link, 1, poll_timeout(until));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) return std::nullopt;
            const ssize_t n = read(link_.get(), bytes_.data() + filled_, bytes_.size() - filled_);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) {
                gone_ = true;
                return std::nullopt;
            }
            filled_ += static_cast<std::size_t>(n);
        }
        KeeperNews news{};
        std::memcpy(&news, bytes_.data(), sizeof news);
        filled_ -= sizeof news;
        std::memmove(bytes_.data(), bytes_.data() + sizeof news, filled_);
        return news;
    }

    // Takes the keeper's last word (ended or not_ended), told unasked or when asked.
    void finished(const KeeperNews& news) noexcept {
        finished_ = true;
        if (news.kind == KeeperNews::ended && news.value != kStatusHeld) ended_ = news.value;
    }

    // Has the keeper end everything, unless it has said that everything ended, and waits for
    // it, within the bound of an ending: the tool's wait status, or none when something did not
    // end (or the keeper is gone). The keeper is then ended and reaped: it is ours, and unreaped
    // until then, so its pid names no other.
    std::optional<int> end() noexcept {
        if (pid_ <= 0) return ended_;
        if (!finished_) {
            const char byte = 1;
            (void)send(link_.get(), &byte, 1, MSG_NOSIGNAL);
            const auto until =
                std::chrono::steady_clock::now() + kEndingBound + std::chrono::seconds(1);
            while (const std::optional<KeeperNews> news = next(until)) {
                if (news->kind == KeeperNews::ended || news->kind == KeeperNews::not_ended) {
                    finished(*news);
                    break;
                }
            }
        }
        reap();
        return ended_;
    }

  private:
    void reap() noexcept {
        kill(pid_, SIGKILL);
        reap_exiting_keeper();
        if (waitpid(pid_, nullptr, WNOHANG) == 0) exiting_keeper = pid_;
        pid_ = -1;
    }

    Fd link_;
    pid_t pid_ = -1;
    std::array<char, 4 * sizeof(KeeperNews)> bytes_{};
    std::size_t filled_ = 0;
    bool gone_ = false;
    bool finished_ = false;
    std::optional<int> ended_;
};

class Run final : public ToolProcess {
  public:
    Run(const ToolCommand& command, const RunLimits& limits)
        : limit_(limits.capture_limit),
          in_(make_pipe()),
          out_(make_pipe()),
          err_(make_pipe()),
          keeper_(ExecLists(command, limits), payload(command, in_), in_, out_, err_) {
        // The keeper alone holds the tool's input; only the outputs come here.
        in_.read.reset();
        in_.write.reset();
        out_.write.reset();
        err_.write.reset();
        for (Fd* fd : {&out_.read, &err_.read}) set_nonblocking(fd->get());
    }

    [[nodiscard]] bool streams_open() const noexcept {
        return out_.read.open() || err_.read.open();
    }

    [[nodiscard]] bool wait(std::optional<Clock::time_point> until) override;
    [[nodiscard]] std::string stopped_by() override;
    [[nodiscard]] std::optional<std::string> exit_description() override;
    std::optional<ExitStatus> end() override;
    void take_outputs(std::string& out, std::string& err) override;

  private:
    // The payload the keeper feeds through `in`'s write end, made non-blocking for it.
    static std::string_view payload(const ToolCommand& command, const Pipe& in) {
        set_nonblocking(in.write.get());
        return command.payload ? std::string_view(*command.payload) : std::string_view();
    }
    // Takes what the keeper has told so far.
    void take_news();

    std::size_t limit_;
    Pipe in_;
    Pipe out_;
    Pipe err_;
    KeeperLink keeper_;
    std::string out_bytes_;
    std::string err_bytes_;
    int stop_signal_ = 0;             // the signal the tool is stopped by, or 0
    std::optional<int> exit_status_;  // once it has exited: as waited for, or kStatusHeld
};

void Run::take_news() {
    const auto now = Clock::now();
    while (const std::optional<KeeperNews> news = keeper_.next(now)) {
        switch (news->kind) {
            case KeeperNews::stopped: stop_signal_ = news->value; break;
            case KeeperNews::continued: stop_signal_ = 0; break;
            case KeeperNews::exited:
                stop_signal_ = 0;
                exit_status_ = news->value;
                break;
            case KeeperNews::ended:
            case KeeperNews::not_ended: keeper_.finished(*news); break;
            default: break;
        }
    }
}

bool Run::wait(std::optional<Clock::time_point> until) {
    if (keeper_.holds_news()) take_news();
    if (!streams_open() && exit_status_) return true;
    std::array<pollfd, 4> fds = {pollfd{out_.read.get(), POLLIN, 0},
                                 pollfd{err_.read.get(), POLLIN, 0},
                                 pollfd{interrupt_wakeup_fd(), POLLIN, 0},
                                 pollfd{exit_status_ ? -1 : keeper_.fd(), POLLIN, 0}};
    if (poll(fds.data(), fds.size(), poll_timeout(until)) < 0) {
        if (errno == EINTR) return false;
        run_failed_with("waiting for the tool", errno);
    }
    if (fds[3].revents != 0) {
        take_news();
        if (keeper_.gone() && !exit_status_) keeper_killed();
    }
    if (fds[0].revents != 0 && !read_some(out_.read, out_bytes_, limit_, "standard output")) {
        out_.read.reset();
    }
    if (fds[1].revents != 0 && !read_some(err_.read, err_bytes_, limit_, "standard error")) {
        err_.read.reset();
    }
    return false;
}

std::string Run::stopped_by() {
    take_news();
    return stop_signal_ != 0 ? signal_name(stop_signal_) : std::string();
}

std::optional<std::string> Run::exit_description() {
    if (!exit_status_) return std::nullopt;
    if (*exit_status_ == kStatusHeld) return "its exit status held by its tracer";
    return ExitStatus{*exit_status_}.describe();
}

std::optional<ExitStatus> Run::end() {
    const std::optional<int> status = keeper_.end();
    if (!status) return std::nullopt;
    return ExitStatus{*status};
}

void Run::take_outputs(std::string& out, std::string& err) {
    take_what_is_left(out_.read, out_bytes_);
    take_what_is_left(err_.read, err_bytes_);
    out = std::move(out_bytes_);
    err = std::move(err_bytes_);
}

}  // namespace

std::unique_ptr<ToolProcess> start_tool(const ToolCommand& command, const RunLimits& limits) {
    default_child_signal();
    return std::make_unique<Run>(command, limits);
}

}  // namespace auto_pick
