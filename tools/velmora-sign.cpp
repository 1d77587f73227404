// Signs plans into artifacts for sample runs and local testing.
//   velmora-sign keygen <key.pem>
//       writes a new Ed25519 private key (mode 0600) and prints its trust-store entry
//   velmora-sign sign <key.pem> <plan.json> <out.velart> [<manifest.json>]
//       writes a signed artifact: the manifest (or an empty one) with keyId and planHash set
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "admission/artifact_signing.h"
#include "base/json.h"
#include "base/text_file.h"

namespace {

// Returns the exit code 1, so that main can report and leave in one statement.
int fail(const std::string& message) {
  std::fprintf(stderr, "velmora-sign: %s\n", message.c_str());
  return 1;
}

// Succeeds only if a single write takes all the bytes and close reports no error. The close stands
// first in the condition, so the descriptor is released even when the write fell short.
bool write_file(const std::string& path, const std::string& data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  return ::close(fd) == 0 && ok;
}

// Both kinds of failure, reading and parsing, come back as an error that names the path, since
// sign may read two JSON files.
velmora::Result<velmora::json::Json> read_json(const std::string& path) {
  auto file = velmora::files::read_text_file(path);
  if (file.status != velmora::files::TextFile::Status::Read)
    return velmora::make_error("cannot read " + path + ": " + file.error);
  auto doc = velmora::json::parse(file.text);
  if (!doc) return velmora::make_error(path + ": " + doc.error());
  return doc;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velmora;
  std::string command = argc > 1 ? argv[1] : "";
  try {
    // The counts include the program name and the command: keygen with one path makes 3.
    if (command == "keygen" && argc == 3) {
      auto key = admission::generate_signing_key();
      // The key is stored before its trust entry is printed, so a failed write prints no entry for
      // a key that was not kept.
      if (!write_file(argv[2], admission::signing_key_to_pem(key), 0600)) return fail(std::string("cannot write ") + argv[2]);
      std::printf("%s\n", json::to_indented(admission::trust_entry(key, "sample")).c_str());
      return 0;
    }
    if (command == "sign" && (argc == 5 || argc == 6)) {
      auto pem = files::read_text_file(argv[2]);
      if (pem.status != files::TextFile::Status::Read) return fail(std::string("cannot read ") + argv[2]);
      auto key = admission::signing_key_from_pem(pem.text);
      auto plan = read_json(argv[3]);
      if (!plan) return fail(plan.error());
      json::Json manifest = json::Json::object();
      if (argc == 6) {
        auto m = read_json(argv[5]);
        if (!m) return fail(m.error());
        manifest = std::move(*m);
      }
      // Replaces any keyId from the manifest file, so the artifact names the key that signs it. It
      // has to come before the manifest is moved into the signing call.
      manifest["keyId"] = key.key_id;
      auto artifact = admission::make_signed_artifact(key, std::move(*plan), std::move(manifest));
      // The output is opened only after the inputs are read and the artifact is made, so an
      // earlier failure leaves an existing file at that path as it was.
      if (!write_file(argv[4], json::to_indented(artifact) + "\n", 0644)) return fail(std::string("cannot write ") + argv[4]);
      return 0;
    }
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  // Reached for an unknown or missing command and for a wrong number of arguments. Exit code 2
  // tells this apart from a command that ran and failed with 1.
  std::fprintf(stderr,
               "usage: velmora-sign keygen <key.pem>\n"
               "       velmora-sign sign <key.pem> <plan.json> <out.velart> [<manifest.json>]\n");
  return 2;
}
