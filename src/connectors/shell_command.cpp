#include "connectors/shell_command.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/secrets.h"
#include "base/text_file.h"

extern char** environ;

namespace velmora::connectors {
namespace {

constexpr std::size_t kStderrTailBytes = 8192;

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

}  // namespace

std::string shell_single_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  out += '\'';
  return out;
}

void ShellCommandHandle::kill_group() {
  const pid_t g = group.load();
  if (g > 0) ::kill(-g, SIGKILL);
}

ShellCommandOutcome run_shell_command(const std::string& command,
                                      const std::vector<std::pair<std::string, std::string>>& extra_env,
                                      const std::shared_ptr<ShellCommandHandle>& handle) {
  ShellCommandOutcome out;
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
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int err_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    out.start_error = files::system_error_text(errno);
    return out;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  std::string sh = "/bin/sh", dash_c = "-c", text = command;
  char* argv[] = {sh.data(), dash_c.data(), text.data(), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, "/bin/sh", &actions, &attr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(err_pipe[0]);
    out.start_error = files::system_error_text(rc);
    return out;
  }
  out.started = true;
  if (handle) handle->group.store(pid);
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(err_pipe[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.stderr_tail.append(chunk, static_cast<std::size_t>(n));
    // Only the end is reported: a chatty command never grows the runner's memory.
    if (out.stderr_tail.size() > 2 * kStderrTailBytes)
      out.stderr_tail.erase(0, out.stderr_tail.size() - kStderrTailBytes);
  }
  ::close(err_pipe[0]);
  if (out.stderr_tail.size() > kStderrTailBytes) out.stderr_tail.erase(0, out.stderr_tail.size() - kStderrTailBytes);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (handle) handle->group.store(0);
  if (WIFEXITED(status)) out.exit_code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) out.signal = WTERMSIG(status);
  return out;
}

}  // namespace velmora::connectors
