#pragma once
// The machine's store of named secrets under the service "velmora". On Linux it is a folder
// of files named NAME.velmora: the service manager's credentials folder
// ($CREDENTIALS_DIRECTORY) first, then ~/.velmora/credentials. A file counts only when it is
// a regular file of the effective user that nobody else may read or write, in a folder
// nobody else may write; otherwise it is not found, with one warning naming the file.
#include <optional>
#include <string>
#include <string_view>

namespace velmora::secrets {

class CredentialStore {
 public:
  // The secret stored for the name (UTF-8, one trailing line feed removed), or nothing when
  // the name is not acceptable, no usable entry exists or the entry is empty.
  // Safe to call from many threads.
  static std::optional<std::string> lookup(std::string_view name);
};

}  // namespace velmora::secrets
