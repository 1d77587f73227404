/*
 * Gives each test its own temporary folder, a fresh signing key and a way to run the real binary
 * against them. Tests write the trust store and artifacts as indented JSON, then call run, which
 * points HOME below that folder so that the binary finds the store by its default path. The result
 * carries the exit code and the captured output, and read_store shows what a command left on disk.
 */
#pragma once
// Whole-binary tests of the runner: a temporary HOME with a trust store, a generated
// signing key, and artifacts signed by the library's signer.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "admission/artifact_signing.h"
#include "base/json.h"
#include "support/run_binary.h"
#include "support/temp_dir.h"

namespace velmora::test {

using admission::generate_signing_key;
using admission::make_signed_artifact;
using admission::sign_manifest;
using admission::SigningKey;
using admission::trust_entry;
using admission::trust_store_document;

class RunnerTest : public ::testing::Test {
 protected:
  std::string home() const { return dir.str() + "/home"; }
  std::string store_path() const { return home() + "/.velmora/trust-store.json"; }

  void write_store(const json::Json& document) { dir.write("home/.velmora/trust-store.json", json::to_indented(document)); }
  std::string read_store() const { return dir.read("home/.velmora/trust-store.json"); }
  // Replaces the whole store with this one entry, so a second call drops the key of the first.
  void authorise(const SigningKey& k, std::string_view owner) { write_store(trust_store_document({trust_entry(k, owner)})); }

  std::string write_artifact(const json::Json& artifact, std::string_view name = "a.velart") {
    return dir.write(name, json::to_indented(artifact));
  }

  // A plan with one lane and one "log" node, and a manifest that names it.
  static json::Json sample_plan() {
    return json::parse(R"({"run_id": "nightly", "lanes": [{"lane_id": "l1", "variables": {"keep": 1},
        "nodes": [{"node_id": "n1", "node_type": "log", "label": "Log it"}]}]})").value();
  }
  static json::Json sample_manifest() {
    return json::parse(R"({"engineVersionRange": ">=0.9.0 <1.0.0", "studioVersion": "0.9.1",
        "planName": "Nightly", "createdAt": "2026-12-01T10:00:00+00:00"})").value();
  }
  json::Json sample_artifact() const { return make_signed_artifact(key, sample_plan(), sample_manifest()); }

  ProcessResult run(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                    std::string stdin_text = "") const {
    // emplace does not overwrite, so a HOME passed by the caller wins, even an empty one; a run
    // with no HOME at all has to call run_runner directly.
    env.emplace("HOME", home());
    return run_runner({std::move(args), std::move(env), std::move(stdin_text), dir.str()});
  }

  TempDir dir;
  SigningKey key = generate_signing_key();
};

}  // namespace velmora::test
