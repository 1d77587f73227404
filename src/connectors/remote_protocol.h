#pragma once
// The protocol dispatch every remote-file operation starts with, and the way its blocking
// work is awaited.
#include <string>
#include <utility>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "connectors/ftp_resource.h"
#include "runtime/blocking_pool.h"
#include "runtime/task_failure.h"

namespace velmora::connectors {

enum class RemoteProtocol { Ftp, Sftp };

// "ftp" and "ftps" take the FTP road, "sftp" the SFTP road, compared exactly;
// anything else is "Protocol '{}' not supported".
Result<RemoteProtocol> remote_protocol(const FtpResource& resource);

// A fresh name beside path for a file that exists only for a moment (an upload before its
// rename, an archived file making way): path, a dot, 16 random hex digits and ".tmp", so that
// no fixed name can be prepared on the server in advance.
std::string remote_temporary_name(const std::string& path);

// Runs a blocking body that returns a Result on the blocking pool; a body that ended without
// a result (crashed) gives the runtime's text for that.
template <class T, class F>
asio::awaitable<Result<T>> run_remote_task(F body) {
  try {
    auto task = runtime::run_blocking(std::move(body));
    Result<T> result = co_await std::move(task);
    co_return result;
  } catch (const runtime::TaskPanic& panic) {
    co_return make_error(panic.what());
  }
}

}  // namespace velmora::connectors
