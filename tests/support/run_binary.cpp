/*
 * Starts the runner as a child process with a controlled environment, feeds it the given stdin
 * text and collects stdout and stderr until both streams end. One poll loop serves the three
 * pipes, so the child can write to either stream in any order. The child is reaped only after the
 * loop, and its exit status and memory use then complete the result.
 */
#include "support/run_binary.h"

#include <sys/resource.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velmora::test {

ProcessResult run_runner(const RunOptions& options) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  // The exec closes these close-on-exec ends in the child, while the dup2 copies on 0, 1 and 2
  // stay open. Otherwise the child would hold its own stdin's write end and never see end of
  // input.
  if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC))
    throw std::runtime_error("pipe failed");

  std::vector<std::string> env_strings;
  for (const char* keep : {"PATH", "TZ", "LANG"}) {
    if (const char* v = getenv(keep)) env_strings.push_back(std::string(keep) + "=" + v);
  }
  for (const auto& [k, v] : options.env) env_strings.push_back(k + "=" + v);
  // The pointers refer into env_strings, so that vector must be complete before this point and
  // unchanged until execve.
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> arg_strings{VELMORA_RUNNER_PATH};
  arg_strings.insert(arg_strings.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& s : arg_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(127);
    // An ignored signal stays ignored across execve: the runner starts with the default
    // disposition of SIGPIPE, whatever this process set, so that its own start-up is tested.
    signal(SIGPIPE, SIG_DFL);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // The parent drops the child's ends: while it held a write end, read would never report end of
  // output.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);

  ProcessResult result;
  std::string_view pending = options.stdin_text;
  int in_fd = in_pipe[1];
  if (pending.empty()) { close(in_fd); in_fd = -1; }
  int fds[2] = {out_pipe[0], err_pipe[0]};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  while (open_count > 0 || in_fd >= 0) {
    pollfd p[3];
    int n = 0;
    for (int i = 0; i < 2; ++i)
      if (fds[i] >= 0) p[n++] = {fds[i], POLLIN, 0};
    if (in_fd >= 0) p[n++] = {in_fd, POLLOUT, 0};
    if (poll(p, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int k = 0; k < n; ++k) {
      // A hang-up also sets revents, so the read below runs and sees the end of the stream.
      if (!p[k].revents) continue;
      if (p[k].fd == in_fd) {
        ssize_t w = write(in_fd, pending.data(), pending.size());
        if (w > 0) pending.remove_prefix(static_cast<size_t>(w));
        if (w < 0 || pending.empty()) { close(in_fd); in_fd = -1; }
        continue;
      }
      for (int i = 0; i < 2; ++i) {
        if (p[k].fd != fds[i]) continue;
        char buf[65536];
        ssize_t r = read(fds[i], buf, sizeof buf);
        if (r > 0) {
          sinks[i]->append(buf, static_cast<size_t>(r));
          // The child is not yet reaped here, so its pid cannot have been reused and the callback
          // can signal it.
          if (options.on_output) options.on_output(pid, result);
        } else if (r == 0 || errno != EINTR) {
          close(fds[i]);
          fds[i] = -1;
          --open_count;
        }
      }
    }
  }
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  result.peak_rss_kb = usage.ru_maxrss;
  // A child killed by SIGKILL (9) gives 128 + 9 = 137.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace velmora::test
