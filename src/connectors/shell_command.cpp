/*
 * Runs a command line through /bin/sh in its own process group, collects its output through pipes
 * and enforces an optional time limit. The environment is filtered first, then the child is
 * spawned, its pipes are read until they close, and it is reaped. The awaitable wrapper runs this
 * on the blocking pool. It shares a handle with the job that holds the group id while the child
 * runs, so another thread can kill the whole group.
 */
#include "connectors/shell_command.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/secrets.h"
#include "base/text_file.h"
#include "runtime/blocking_pool.h"

extern char** environ;

namespace velmora::connectors {
namespace {

constexpr auto kTerminateGrace = std::chrono::seconds(2);

using Clock = std::chrono::steady_clock;

// MONITOR_TOKEN is matched by name, other variables by a value equal to a registered secret. Empty
// secrets are skipped, since they would match each variable with an empty value.
bool secret_bearing_variable(std::string_view entry, const std::vector<std::string>& secrets) {
  const std::size_t eq = entry.find('=');
  const std::string_view name = entry.substr(0, eq);
  if (name == "MONITOR_TOKEN") return true;
  if (eq == std::string_view::npos) return false;
  const std::string_view value = entry.substr(eq + 1);
  for (const std::string& s : secrets)
    if (!s.empty() && value == s) return true;
  return false;
}

// Inherited variables named in extra_env are left out so that a name does not appear twice with
// different values. The extra entries are added unfiltered, so a caller can hand over a secret on
// purpose.
std::vector<std::string> child_environment(const EnvironmentList& extra_env) {
  const std::vector<std::string> secrets = secrets::registered_secrets();
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const auto& [name, value] : extra_env)
      if (entry.substr(0, entry.find('=')) == name) replaced = true;
    if (!replaced && !secret_bearing_variable(entry, secrets)) env.emplace_back(entry);
  }
  for (const auto& [name, value] : extra_env) env.push_back(name + "=" + value);
  return env;
}

struct Fd {
  int fd = -1;
  ~Fd() { close(); }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// While reading, the text may grow to twice the limit before it is cut, which avoids shifting the
// buffer at each chunk. With a tail of 1000, 2001 bytes are cut to the last 1000; the final call
// cuts anything above 1000.
void keep_tail(std::string& text, std::optional<std::size_t> tail, bool final) {
  if (!tail) return;
  if (text.size() > (final ? *tail : 2 * *tail)) text.erase(0, text.size() - *tail);
}

}  // namespace

std::string shell_single_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    // A single-quoted shell string cannot contain a quote, so the string is closed, an escaped
    // quote added and a new string opened: it's becomes 'it'\''s'.
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  out += '\'';
  return out;
}

void ShellCommandHandle::kill_group() {
  const pid_t g = group.load();
  // The test matters because group is 0 when no child is running, and kill with 0 would signal
  // this process's own group.
  if (g > 0) ::kill(-g, SIGKILL);
}

ShellProcessOutcome run_shell_process(const ShellProcessRequest& request,
                                      const std::shared_ptr<ShellCommandHandle>& handle) {
  ShellProcessOutcome out;
  // The shell receives a C string, so a NUL would cut the command short and run just its first
  // part.
  if (request.command.find('\0') != std::string::npos) {
    out.start_error = "the command holds a NUL character";
    return out;
  }
  if (request.cwd && request.cwd->find('\0') != std::string::npos) {
    out.start_error = "the working directory holds a NUL character";
    return out;
  }
  std::vector<std::string> env = child_environment(request.extra_env);
  // These pointers reach into the strings of env, which must stay unchanged until the spawn has
  // returned.
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  // Close-on-exec keeps the pipe ends out of other children started meanwhile, which could
  // otherwise hold them open. The copies that dup2 makes on 1 and 2 do not carry the flag, so the
  // shell keeps those.
  if ((request.capture_stdout && ::pipe2(out_pipe, O_CLOEXEC) != 0) || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    out.start_error = files::system_error_text(errno);
    // The Fd owners do not exist yet, so a stdout pipe that was opened before the stderr pipe
    // failed is closed by hand.
    if (out_pipe[0] >= 0) ::close(out_pipe[0]), ::close(out_pipe[1]);
    return out;
  }
  Fd out_read{out_pipe[0]}, out_write{out_pipe[1]}, err_read{err_pipe[0]}, err_write{err_pipe[1]};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!request.inherit_stdin) posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (request.capture_stdout) posix_spawn_file_actions_adddup2(&actions, out_write.fd, 1);
  else posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, err_write.fd, 2);
  if (request.cwd) posix_spawn_file_actions_addchdir_np(&actions, request.cwd->c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  // An ignored SIGPIPE would be inherited through exec, and writers in a pipeline would not be
  // stopped by it when their reader leaves. The empty mask below likewise stops blocked signals
  // from being passed on.
  sigaddset(&defaults, SIGPIPE);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  // Group 0 makes the child leader of a new group whose id is its pid. That is why signals go to
  // -pid: they also reach processes the shell started that stayed in the group.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  std::string sh = "/bin/sh", dash_c = "-c", text = request.command;
  char* argv[] = {sh.data(), dash_c.data(), text.data(), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, "/bin/sh", &actions, &attr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent must drop its write ends, or the reads below would not see end of file after the
  // child has gone.
  out_write.close();
  err_write.close();
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) {
    out.start_error = files::system_error_text(rc);
    return out;
  }
  out.started = true;
  if (handle) handle->group.store(pid);

  const auto started = Clock::now();
  std::optional<Clock::time_point> deadline;
  if (request.timeout) deadline = started + *request.timeout;
  std::optional<Clock::time_point> kill_at;  // after SIGTERM: when SIGKILL follows
  std::optional<Clock::time_point> give_up;  // after SIGKILL: stop waiting for the pipes
  // Past the time limit: SIGTERM, a grace, then SIGKILL; true once reading should stop.
  auto enforce_limit = [&]() -> bool {
    // With a timeout of 10 seconds, SIGTERM goes out at about 10, SIGKILL at 12, and reading stops
    // at 13 even if a process that left the group still holds a pipe. Resetting kill_at keeps
    // SIGKILL from being sent again here.
    const auto now = Clock::now();
    if (deadline && !out.timed_out && now >= *deadline) {
      out.timed_out = true;
      ::kill(-pid, SIGTERM);
      kill_at = now + kTerminateGrace;
    }
    if (kill_at && now >= *kill_at) {
      ::kill(-pid, SIGKILL);
      kill_at.reset();
      give_up = now + std::chrono::seconds(1);
    }
    return give_up && now >= *give_up;
  };

  char chunk[65536];
  for (;;) {
    pollfd fds[2];
    nfds_t n = 0;
    // Closed pipes drop out of the set, and the loop ends when none is left. Without stdout
    // capture, out_read is -1 from the start.
    if (out_read.fd >= 0) fds[n++] = {out_read.fd, POLLIN, 0};
    if (err_read.fd >= 0) fds[n++] = {err_read.fd, POLLIN, 0};
    if (n == 0) break;
    if (enforce_limit()) break;
    int wait_ms = -1;
    // With no limit set, poll may sleep until a pipe changes. Otherwise it wakes every 100 ms so
    // that the stages above are checked even if the child is silent.
    if (deadline || kill_at || give_up) wait_ms = 100;
    const int ready = ::poll(fds, n, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (nfds_t i = 0; i < n; ++i) {
      // A hang-up without data also gets past this test; the read then returns 0 and the pipe is
      // closed, which would otherwise keep poll returning at once.
      if (fds[i].revents == 0) continue;
      const bool is_out = fds[i].fd == out_read.fd;
      const ssize_t got = ::read(fds[i].fd, chunk, sizeof chunk);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        (is_out ? out_read : err_read).close();
        continue;
      }
      std::string& target = is_out ? out.stdout_bytes : out.stderr_bytes;
      target.append(chunk, static_cast<std::size_t>(got));
      if (!is_out) keep_tail(target, request.stderr_tail, false);
    }
  }
  out_read.close();
  err_read.close();
  keep_tail(out.stderr_bytes, request.stderr_tail, true);

  // The streams are closed; the child may still run (it closed them, or a limit cut the
  // reading short): wait for it under the same limit.
  int status = 0;
  // Polling with WNOHANG lets the time limit act on a child that closed its streams but runs on.
  // Until it is reaped its pid cannot be reused, so the group signals still reach the right
  // processes.
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) break;
    if (enforce_limit() && !kill_at) ::kill(-pid, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // After reaping, the id may come to belong to another process, so it is cleared and later
  // kill_group calls do nothing.
  if (handle) handle->group.store(0);
  if (WIFEXITED(status)) out.exit_code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) out.signal = WTERMSIG(status);
  return out;
}

asio::awaitable<ShellProcessOutcome> await_shell_process(ShellProcessRequest request,
                                                         std::shared_ptr<ShellCommandHandle> handle) {
  // The guard and the job both need a handle, so one is made if the caller does not want its own.
  if (!handle) handle = std::make_shared<ShellCommandHandle>();
  // Kills the group if this coroutine is destroyed or an exception leaves it while the child runs.
  // The job holds its own reference to the handle, so it can go on and reap the child after this
  // frame is gone.
  struct KillOnUnwind {
    std::shared_ptr<ShellCommandHandle> h;
    bool done = false;
    ~KillOnUnwind() {
      if (!done) h->kill_group();
    }
  } guard{handle};
  auto job = [request = std::move(request), handle] { return run_shell_process(request, handle); };
  auto running = runtime::run_blocking(std::move(job));
  ShellProcessOutcome outcome = co_await std::move(running);
  // Set after the await has returned, so that the guard stays armed for the whole wait.
  guard.done = true;
  co_return outcome;
}

}  // namespace velmora::connectors
