/*
 * Checks the steps that turn an admitted artifact and the environment into a run request:
 * expanding the monitor address, finding the host name and plan version, recording repeated
 * members, and building the plan and log header texts. The helpers are tested one by one, and the
 * last test runs them together through prepare_run. Environment variables are set through scoped
 * objects, because they are shared by the whole process.
 */
#include <gtest/gtest.h>

#include "base/secrets.h"
#include "cli/run_preparation.h"
#include "support/scoped_env.h"

namespace velmora::cli {
namespace {

using json::Json;
using test::ScopedEnv;

TEST(RunPreparation, ExpandingTheMonitorTemplate) {
  ScopedEnv host("VELMORA_T_MON_HOST", "mon.example");
  ScopedEnv token("VELMORA_T_MON_TOKEN", "tok-123456");
  ScopedEnv empty("VELMORA_T_MON_EMPTY", "");
  ScopedEnv unset("VELMORA_T_MON_UNSET", std::nullopt);
  struct Case {
    std::string_view text;
    std::optional<std::string> expected;
  };
  // One unset or empty variable voids the whole address instead of leaving a gap in it. A
  // placeholder without its closing brace and a plain $HOME stay as written, and spaces inside the
  // braces are ignored.
  const Case cases[] = {
      {"https://${VELMORA_T_MON_HOST}/ingest", "https://mon.example/ingest"},
      {"  https://${ VELMORA_T_MON_HOST }/x?t=${VELMORA_T_MON_TOKEN}  ", "https://mon.example/x?t=tok-123456"},
      {"https://${VELMORA_T_MON_UNSET}/x", std::nullopt},
      {"https://${VELMORA_T_MON_EMPTY}/x", std::nullopt},
      {"https://${VELMORA_T_MON_HOST}/${VELMORA_T_MON_HOST", "https://mon.example/${VELMORA_T_MON_HOST"},
      {"$HOME/x", "$HOME/x"},
      {"   ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(expand_env_placeholders(c.text), c.expected) << c.text;
  // Expanded values may be credentials: they are masked from then on.
  EXPECT_EQ(secrets::mask_secrets("token tok-123456"), "token ***");
}

TEST(RunPreparationDeathTest, MonitorTemplateExpandsOnlyDeclaredNames) {
  // Installing the declared names changes state for the whole process, so it is done in a child
  // that exits. The "threadsafe" style starts the test binary afresh for it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::setenv("VELMORA_T_DECL", "declared.example", 1);
        ::setenv("VELMORA_T_UNDECL", "secret-value", 1);
        secrets::install_declared_secret_names({"VELMORA_T_DECL"});
        bool ok = expand_env_placeholders("https://${VELMORA_T_DECL}/") == "https://declared.example/" &&
                  !expand_env_placeholders("https://h/?t=${VELMORA_T_UNDECL}").has_value();
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(RunPreparation, RepeatedMembersAreRecordedInTheirNodesEnvelope) {
  Json plan = json::parse(R"({"lanes": [
      {"nodes": [{"node_id": "a"}, {"node_id": "b", "spec": {"props": {}, "repeatedMembers": ["/forged"]}}]},
      "not a lane",
      {"nodes": [{"node_id": "c", "spec": {"props": {"fields": [{"name": "x"}]}}}]}]})")
                  .value();
  // Only the first path reaches a member inside an existing spec, and it is stored relative to
  // that spec: "/props/fields/0/name". The others meet a node without a spec, a lane that is not
  // an object, a lane out of range, the spec itself, or places outside the nodes, and change
  // nothing.
  record_repeated_spec_members(plan, {"/plan/lanes/2/nodes/0/spec/props/fields/0/name", "/plan/lanes/0/nodes/0/spec/x",
                                      "/plan/lanes/1/nodes/0/spec/x", "/plan/lanes/9/nodes/0/spec/x",
                                      "/plan/lanes/2/nodes/0/spec", "/manifest/planName", "/plan/run_id"});
  // A repeatedMembers list that came with the plan is removed, so the field holds only what the
  // runner recorded.
  EXPECT_EQ(json::to_compact(plan["lanes"][0]), R"({"nodes":[{"node_id":"a"},{"node_id":"b","spec":{"props":{}}}]})");
  EXPECT_EQ(plan["lanes"][1], "not a lane");
  EXPECT_EQ(plan["lanes"][2]["nodes"][0]["spec"]["repeatedMembers"], Json::array({"/props/fields/0/name"}));
}

TEST(RunPreparation, MonitorUrlFallback) {
  {
    ScopedEnv url("MONITOR_URL", " http://fallback ");
    // The fallback is returned with its spaces. Only a value that is blank throughout counts as
    // absent.
    EXPECT_EQ(read_monitor_url_env(std::nullopt), " http://fallback ");
    EXPECT_EQ(read_monitor_url_env("http://given"), "http://given");
  }
  ScopedEnv blank("MONITOR_URL", "  ");
  EXPECT_EQ(read_monitor_url_env(std::nullopt), std::nullopt);
}

TEST(RunPreparation, HostName) {
  {
    ScopedEnv a("HOSTNAME", "  build-01 ");
    ScopedEnv b("COMPUTERNAME", "WIN");
    EXPECT_EQ(runner_host_name(), "build-01");
  }
  {
    // A blank first source means no host; later sources are not tried.
    ScopedEnv a("HOSTNAME", " ");
    ScopedEnv b("COMPUTERNAME", "WIN");
    // A blank HOSTNAME differs from an unset one: the next block unsets it, and there the second
    // variable is used.
    EXPECT_EQ(runner_host_name(), std::nullopt);
  }
  {
    ScopedEnv a("HOSTNAME", std::nullopt);
    ScopedEnv b("COMPUTERNAME", "WIN");
    EXPECT_EQ(runner_host_name(), "WIN");
  }
  {
    ScopedEnv a("HOSTNAME", "bad\xff");  // not text: counts as unset
    ScopedEnv b("COMPUTERNAME", "WIN");
    EXPECT_EQ(runner_host_name(), "WIN");
  }
}

TEST(RunPreparation, PlanVersion) {
  // Wraps the given JSON text as the planVersion member of a small manifest.
  auto manifest = [](std::string_view v) { return json::parse(std::string(R"({"planVersion": )") + std::string(v) + "}").value(); };
  // The label is preferred, and an empty one gives way to the id. A label that is not text is
  // passed over too, which leaves the empty id, while a version that is not an object gives no
  // value.
  EXPECT_EQ(read_plan_version(manifest(R"({"id": "7", "label": "v7"})")), "v7");
  EXPECT_EQ(read_plan_version(manifest(R"({"id": "7", "label": ""})")), "7");
  EXPECT_EQ(read_plan_version(manifest(R"({"id": "", "label": 3})")), "");
  EXPECT_EQ(read_plan_version(manifest(R"("v1")")), std::nullopt);
}

TEST(RunPreparation, PreparedRequest) {
  ScopedEnv run_id("VELMORA_RUN_ID", std::nullopt);
  ScopedEnv host("HOSTNAME", "h1");
  ScopedEnv db("VELMORA_T_DB", "db.internal");
  ScopedEnv mon("MONITOR_URL", "http://fallback");
  // The input mixes odd types, such as a number for studioVersion and a list for platform, which
  // the log header has to repeat unchanged.
  Json root = json::parse(R"({"formatVersion": 3, "manifest": {
      "createdAt": "2026-12-01", "planName": "P", "studio": {"id": "s1", "label": "Studio"}, "studioVersion": 9,
      "planHash": "sha256:x", "planVersion": {"id": "2"}, "platform": ["x"], "requiredSecrets": ["A"],
      "monitor": "http://${VELMORA_T_MISSING}/"},
    "plan": {"lanes": [{"variables": {}, "nodes": [{"spec": {"resource": {"host": "${HOST}"}}}]}], "x": 1}})").value();
  admission::AdmissionOutcome outcome;
  // Stands for the result of admission: HOST has already been given its value here.
  outcome.configuration.values = {{"HOST", "db1"}};
  cli::RunRequest request = prepare_run(root, outcome);

  EXPECT_EQ(request.artifact_id, "plan");
  // The run id is generated because VELMORA_RUN_ID is unset above, and it starts with the artifact
  // id.
  EXPECT_TRUE(request.run_id.starts_with("plan-")) << request.run_id;
  EXPECT_EQ(request.log_level, "normale");
  EXPECT_EQ(request.plan_name, "P");
  EXPECT_EQ(request.studio_id, "s1");
  EXPECT_EQ(request.studio_label, "Studio");
  EXPECT_EQ(request.plan_hash, "sha256:x");
  EXPECT_EQ(request.plan_version, "2");
  EXPECT_EQ(request.runner_host, "h1");
  EXPECT_EQ(request.monitor_url, "http://fallback");  // the template names an unset variable
  // HOST is added to the lane's variables and also put in place of ${HOST} in the resource. The
  // plan had no run_id, so the generated one is appended at the end.
  EXPECT_EQ(request.plan_text, R"({"lanes":[{"variables":{"HOST":"db1"},"nodes":[{"spec":{"resource":{"host":"db1"}}}]}],"x":1,"run_id":")" +
                                   request.run_id + R"("})");

  Json header = json::parse(request.header_text).value();
  // Parsing and printing again must give the same text, so the header is already compact.
  EXPECT_EQ(request.header_text, json::to_compact(header));
  // The emission time changes with each run, and the configuration is checked by its ending below.
  // Both are taken out before the exact comparison.
  header.erase("emittedAt");
  header.erase("configuration");
  EXPECT_EQ(json::to_compact(header),
            R"({"kind":"tarquinel-log-header","logFormat":1,"runner":{"os":"linux","arch":"x86_64","version":"0.9.0","host":"h1"},)"
            R"("artifact":{"formatVersion":3,"planName":"P","planVersion":{"id":"2"},"studio":{"id":"s1","label":"Studio"},)"
            R"("studioVersion":9,"planHash":"sha256:x","logLevel":"normale","artifactId":"plan","profile":null,)"
            R"("platform":["x"],"createdAt":"2026-12-01","requiredSecrets":["A"]}})");
  // The comparison above no longer contains emittedAt, so its place ahead of the runner is checked
  // on the original text.
  EXPECT_TRUE(request.header_text.find(R"("emittedAt":)") < request.header_text.find(R"("runner":)"));
  EXPECT_TRUE(request.header_text.ends_with(R"(,"overridden":[]}})"));
}

}  // namespace
}  // namespace velmora::cli
