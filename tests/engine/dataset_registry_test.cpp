/*
 * Checks how readers of a named dataset wait for it, share it and learn that it failed, first
 * against a registry built by hand and then inside whole lane sessions. Readers run as spawned
 * tasks that suspend in lookup_dataset until a publication, a published failure or the end of a
 * DatasetPublisherGuard settles the name. Several tests confirm through waiting_lookups that the
 * readers are suspended before they settle it, so that the wake-up itself is exercised. Stderr is
 * captured around publications because each one writes a line there, and some tests compare that
 * text exactly. The lane tests register a reader and a publisher as node kinds and judge them by
 * the session's result.
 */
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/secrets.h"
#include "engine/dataset_registry.h"
#include "runtime/task.h"
#include "runtime/timer.h"
#include "engine/node_dispatch.h"
#include "engine/runtime_fixture.h"
#include "engine_fixture.h"
#include "support/eventually.h"
#include "plan/row_schema.h"

namespace velmora::engine {
namespace {

using namespace std::chrono_literals;
using Datasets = test::RuntimeFixture;
using Lookup = runtime::JoinHandle<Result<DatasetHandle>>;

// The schema is built once and shared by every row made here. The values must stay in the order of
// the schema's names: a later test reads values[0] as the id.
plan::Row id_row(std::int64_t id, std::string key) {
  static const plan::RowSchemaPtr schema = plan::build_row_schema({"id", "key"});
  return plan::Row(schema, {plan::Value::integer(id), plan::Value::string(std::move(key))});
}

// Ids run from 0 to rows - 1 and match the row positions, so rows[3] holds id 3. Every row has the
// key "k", and no key index is set.
Dataset dataset(std::string name, std::size_t rows) {
  Dataset d;
  d.name = std::move(name);
  for (std::size_t i = 0; i < rows; ++i) d.rows.push_back(id_row(static_cast<std::int64_t>(i), "k"));
  return d;
}

// Each pair is a dataset name and the id of the node declared to publish it. Repeated names are
// passed on as they stand, which lets a test declare one name under two nodes.
std::vector<plan::DatasetPlan> declared(std::vector<std::pair<std::string, std::string>> names) {
  std::vector<plan::DatasetPlan> plans;
  for (auto& [name, node] : names) plans.push_back({name, node});
  return plans;
}

// Runs lookups as tasks on the fixture's runtime, so that the test thread stays free to publish,
// abort or inspect while they are suspended.
class DatasetsRegistry : public Datasets {
 protected:
  // Returns without waiting for the task's first step. A test that needs the reader suspended has
  // to call expect_waiting before it publishes.
  Lookup start_lookup(const std::shared_ptr<DatasetRegistry>& registry, std::string name) {
    return runtime::spawn_on(rt.executor(), lookup_dataset(registry, std::move(name)));
  }
  // The reader's answer: "ok:{rows}" or the error text.
  static std::string answer(Lookup& lookup) {
    // Two layers can fail: the task, for example by being cancelled, and the lookup inside it. The
    // task's end is checked first because there is a lookup result only when the task ran to its
    // end.
    runtime::TaskResult<Result<DatasetHandle>> ended = lookup.wait();
    if (!ended.ok()) return ended.description();
    const Result<DatasetHandle>& r = ended.value();
    return r ? "ok:" + std::to_string((*r)->rows.size()) : r.error();
  }
  // Meant for names whose lookup can end at once, because they are settled or not declared. For a
  // declared name that is still pending it would block the test in wait().
  std::string read_now(const std::shared_ptr<DatasetRegistry>& registry, std::string name) {
    Lookup lookup = start_lookup(registry, std::move(name));
    return answer(lookup);
  }
  // Waits until the readers have reached their wait; they must still be waiting.
  static void expect_waiting(const DatasetRegistry& registry, std::string_view name, const std::vector<Lookup*>& lookups) {
    // The count covers all lookups waiting for the name, so the list must hold every one of them.
    // An ASSERT that fails here leaves only this helper, and the test body goes on.
    ASSERT_TRUE(velmora::test::eventually([&] { return waiting_lookups(registry, name) == lookups.size(); }));
    for (Lookup* l : lookups) EXPECT_FALSE(l->is_finished());
  }
};

// One publication has to wake all three readers and hand them the same dataset, while "other"
// stays pending throughout.
TEST_F(DatasetsRegistry, ReadersWaitForThePublicationAndAllWake) {
  auto registry = build_dataset_registry(declared({{"sales", "m1"}, {"other", "m2"}}));
  Lookup a = start_lookup(registry, "sales");
  Lookup b = start_lookup(registry, "sales");
  Lookup c = start_lookup(registry, "sales");
  expect_waiting(*registry, "sales", {&a, &b, &c});

  ::testing::internal::CaptureStderr();
  // The expected text is one line although three readers wake: the line belongs to the
  // publication, not to the readers.
  publish_dataset(*registry, "sales", dataset("sales", 3));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[dataset] 'sales': 3 rows published\n");

  std::vector<DatasetHandle> got;
  for (Lookup* l : {&a, &b, &c}) {
    auto ended = l->wait();
    ASSERT_TRUE(ended.ok());
    ASSERT_TRUE(ended.value().ok());
    got.push_back(*ended.value());
  }
  EXPECT_EQ(got[0]->rows.size(), 3u);
  EXPECT_EQ(got[0], got[1]);  // one shared dataset, not copies
  EXPECT_EQ(got[0], got[2]);
  // A reader after the publication gets it at once.
  EXPECT_EQ(read_now(registry, "sales"), "ok:3");
}

// The same reason appears in two forms: stderr gets it after "FAILED —", and each waiting reader
// gets it after "dataset 'sales': " as its lookup error.
TEST_F(DatasetsRegistry, AFailurePublishedWhileReadersWaitEndsThem) {
  auto registry = build_dataset_registry(declared({{"sales", "m1"}}));
  Lookup a = start_lookup(registry, "sales");
  Lookup b = start_lookup(registry, "sales");
  expect_waiting(*registry, "sales", {&a, &b});
  ::testing::internal::CaptureStderr();
  publish_dataset_failure(*registry, "sales", "materialize m1: exceeded the limit of 10 rows");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[dataset] 'sales': FAILED — materialize m1: exceeded the limit of 10 rows\n");
  EXPECT_EQ(answer(a), "dataset 'sales': materialize m1: exceeded the limit of 10 rows");
  EXPECT_EQ(answer(b), "dataset 'sales': materialize m1: exceeded the limit of 10 rows");
}

TEST_F(DatasetsRegistry, PublicationsReplaceEachOther) {
  // "d" is declared under two nodes, and "Sales" only with a capital. The "extra" and "sales"
  // published below are therefore undeclared names, and publishing makes them readable all the
  // same.
  auto registry = build_dataset_registry(declared({{"d", "m1"}, {"d", "m2"}, {"Sales", "m3"}}));
  ::testing::internal::CaptureStderr();

  // Any name is accepted; names are matched exactly, case included.
  publish_dataset(*registry, "extra", dataset("extra", 2));
  EXPECT_EQ(read_now(registry, "extra"), "ok:2");
  publish_dataset(*registry, "sales", dataset("sales", 1));
  EXPECT_EQ(read_now(registry, "sales"), "ok:1");
  // "SALES" is neither declared nor published, so the lookup ends with an error at once. Waiting
  // would be pointless, as no node is due to publish that name.
  EXPECT_EQ(read_now(registry, "SALES"),
            "dataset 'SALES' not declared in this lane. Publish the Materialize node in the lane (Configuration tab) "
            "and check the name.");

  // A failure after a success: earlier readers keep their dataset, later ones fail; and back.
  publish_dataset(*registry, "d", dataset("d", 4));
  Lookup early = start_lookup(registry, "d");
  // held keeps the handle from the first publication alive across the failure. The checks below
  // read the old four rows through it while new lookups already get "boom".
  auto held = early.wait();
  ASSERT_TRUE(held.ok() && held.value().ok());
  publish_dataset_failure(*registry, "d", "boom");
  EXPECT_EQ(read_now(registry, "d"), "dataset 'd': boom");
  EXPECT_EQ((*held.value())->rows.size(), 4u);
  EXPECT_EQ((*held.value())->rows[3].values[0], plan::Value::integer(3));
  // The new count of 5 tells this publication from the first one with 4 rows, so the answer can't
  // come from the earlier dataset.
  publish_dataset(*registry, "d", dataset("d", 5));
  EXPECT_EQ(read_now(registry, "d"), "ok:5");
  ::testing::internal::GetCapturedStderr();
}

// The two datasets differ in size, so the final "ok:2" also shows which one the reader got: b has
// one row and a has two.
TEST_F(DatasetsRegistry, ReadersOfOneDatasetDoNotWakeForAnother) {
  auto registry = build_dataset_registry(declared({{"a", "m1"}, {"b", "m2"}}));
  Lookup reader = start_lookup(registry, "a");
  // The reader must be suspended before b is published. Otherwise the check that it is still
  // unfinished would say nothing about wake-ups.
  expect_waiting(*registry, "a", {&reader});
  ::testing::internal::CaptureStderr();
  publish_dataset(*registry, "b", dataset("b", 1));
  EXPECT_FALSE(reader.is_finished());
  publish_dataset(*registry, "a", dataset("a", 2));
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(answer(reader), "ok:2");
}

// An aborted reader ends as cancelled, with no lookup result. Its leftover wait must disturb
// neither the later publication nor a new reader of the same name.
TEST_F(DatasetsRegistry, AWaitingReaderCanBeAborted) {
  auto registry = build_dataset_registry(declared({{"d", "m1"}}));
  Lookup reader = start_lookup(registry, "d");
  expect_waiting(*registry, "d", {&reader});
  reader.abort();
  // Waiting for the task here makes sure that the reader has ended before d is published.
  EXPECT_TRUE(reader.wait().is_cancelled());
  ::testing::internal::CaptureStderr();
  publish_dataset(*registry, "d", dataset("d", 1));
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(read_now(registry, "d"), "ok:1");
}

// Works on a plain Dataset without registry or runtime. Rows 0 and 2 share the key "a", and row 3
// differs from them only in case.
TEST(DatasetKeys, LookupByKeyGivesSharedRowsInOrder) {
  Dataset d;
  d.name = "d";
  for (auto [id, key] : std::vector<std::pair<int, std::string>>{{0, "a"}, {1, "b"}, {2, "a"}, {3, "A"}}) {
    d.rows.push_back(id_row(id, key));
  }
  // Without a key index every key gives nothing.
  EXPECT_TRUE(lookup_dataset_by_key(d, "a").empty());
  d.key_field = "key";
  d.key_index.emplace();
  // The index exists but is still empty. The result is empty although rows with the key "a" are
  // there, so the lookup goes by the index and does not scan the rows.
  EXPECT_TRUE(lookup_dataset_by_key(d, "a").empty());
  // The index maps a key to positions in d.rows, filled in by hand here. The positions have to
  // agree with the order in which the rows were pushed above.
  d.key_index->insert({"a", {0, 2}});
  d.key_index->insert({"b", {1}});
  d.key_index->insert({"A", {3}});

  struct Case {
    const char* key;
    std::vector<std::size_t> positions;
  };
  // "a" gives rows 0 and 2 in that order, "A" gives only row 3, and " a" gives nothing because
  // keys are neither trimmed nor folded.
  const Case cases[] = {{"a", {0, 2}}, {"b", {1}}, {"A", {3}}, {"c", {}}, {"", {}}, {" a", {}}};
  for (const Case& c : cases) {
    std::vector<const plan::Row*> rows = lookup_dataset_by_key(d, c.key);
    std::vector<const plan::Row*> expected;
    // The comparison is of addresses, not of row contents: the lookup must point into d.rows.
    // Adding rows after this point could move them and leave the pointers dangling.
    for (std::size_t p : c.positions) expected.push_back(&d.rows[p]);
    EXPECT_EQ(rows, expected) << c.key;
  }
}

// A publisher that ends without publishing would leave its readers waiting until the lane is
// torn down; the guard its task holds marks its pending datasets failed instead.
TEST_F(DatasetsRegistry, APublisherThatEndsWithoutPublishingFailsItsReaders) {
  // Node m1 owns two datasets, so one of them can be published while the other is still pending
  // when its guard ends. m2 and m3 own one each.
  auto registry = build_dataset_registry(declared({{"d", "m1"}, {"e", "m1"}, {"f", "m2"}, {"g", "m3"}}));
  ::testing::internal::CaptureStderr();
  Lookup on_d = start_lookup(registry, "d");
  expect_waiting(*registry, "d", {&on_d});
  publish_dataset(*registry, "e", dataset("e", 1));
  {
    // The guard acts when the inner block closes. By then e is published and d is not, so only d
    // is failed, with the reason given to set_failure.
    DatasetPublisherGuard guard(registry, "m1");
    guard.set_failure("materialize m1: timed out after 5 s (Advanced → Max run time)");
  }
  EXPECT_EQ(answer(on_d), "dataset 'd': materialize m1: timed out after 5 s (Advanced → Max run time)");
  EXPECT_EQ(read_now(registry, "e"), "ok:1");  // a published dataset stands
  { DatasetPublisherGuard guard(registry, "m2"); }
  // This guard was given no reason, so the reader gets the default text, which names the node.
  EXPECT_EQ(read_now(registry, "f"), "dataset 'f': node 'm2' ended without publishing it");
  EXPECT_EQ(fail_unpublished_datasets(*registry, "", "x"), 0u);
  // The return value counts the datasets that were failed by this call. m3 has only g pending,
  // which gives 1; the second call finds nothing pending, gives 0 and must not replace the reason
  // or log "again".
  EXPECT_EQ(fail_unpublished_datasets(*registry, "m3", "x"), 1u);
  EXPECT_EQ(fail_unpublished_datasets(*registry, "m3", "again"), 0u);
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The captured text holds the lines of several publications, so it is searched for parts and not
  // compared as a whole.
  EXPECT_NE(err.find("[dataset] 'd': FAILED — materialize m1: timed out after 5 s"), std::string::npos) << err;
  EXPECT_EQ(err.find("'e': FAILED"), std::string::npos) << err;
  EXPECT_EQ(err.find("again"), std::string::npos) << err;
}

// The node task is dropped by a time limit or aborted by the lane: its frame unwinds and the
// guard still ends the readers.
TEST_F(DatasetsRegistry, PublishersDroppedWhileWaitingFailTheirDatasets) {
  auto registry = build_dataset_registry(declared({{"by_timeout", "slow"}, {"by_abort", "aborted"}}));
  ::testing::internal::CaptureStderr();
  // The lambda captures nothing and takes its arguments by value, so they live in the coroutine's
  // frame. The frame outlives the call that creates it, and references to temporaries would
  // dangle.
  auto stuck_publisher = [](std::shared_ptr<DatasetRegistry> reg, std::string node,
                            std::shared_ptr<std::atomic<bool>> holds_guard) -> asio::awaitable<void> {
    // As a local of the frame, the guard is destroyed when the suspended coroutine is dropped.
    // That is how a publisher that never resumes still settles its datasets.
    DatasetPublisherGuard guard(std::move(reg), std::move(node));
    // Set only after the guard exists, so a true flag proves that dropping the task will run the
    // guard's destructor.
    holds_guard->store(true);
    // An hour is far beyond the 200 ms limit and the abort below, so the publisher can't end by
    // itself during the test.
    co_await runtime::sleep_for(1h);
  };
  // Both readers start before either publisher. The end of node "slow" must settle only
  // by_timeout; expect_waiting below confirms that r2 is still suspended afterwards.
  Lookup r1 = start_lookup(registry, "by_timeout");
  Lookup r2 = start_lookup(registry, "by_abort");
  auto slow_holds_guard = std::make_shared<std::atomic<bool>>(false);
  // False means that the limit ended the publisher. No reason was set on its guard, so the reader
  // sees the default text and no mention of a time limit.
  bool finished = run(runtime::with_time_limit(stuck_publisher(registry, "slow", slow_holds_guard), 200ms));
  EXPECT_FALSE(finished);
  ASSERT_TRUE(slow_holds_guard->load());  // else the limit came before the task's first step
  EXPECT_EQ(answer(r1), "dataset 'by_timeout': node 'slow' ended without publishing it");

  auto holds_guard = std::make_shared<std::atomic<bool>>(false);
  runtime::JoinHandle<void> publisher = runtime::spawn_on(rt.executor(), stuck_publisher(registry, "aborted", holds_guard));
  // Aborted before its first step, the publisher would never have held a guard.
  ASSERT_TRUE(velmora::test::eventually([&] { return holds_guard->load(); }));
  expect_waiting(*registry, "by_abort", {&r2});
  publisher.abort();
  EXPECT_TRUE(publisher.wait().is_cancelled());
  EXPECT_EQ(answer(r2), "dataset 'by_abort': node 'aborted' ended without publishing it");
  ::testing::internal::GetCapturedStderr();
}

TEST_F(DatasetsRegistry, FailureLinesMaskRegisteredSecrets) {
  // Registration has to come before the failure is published, because the line is written during
  // that call.
  secrets::register_secret("s3cr3t-dataset-pw");
  auto registry = build_dataset_registry(declared({{"d", "m1"}}));
  ::testing::internal::CaptureStderr();
  publish_dataset_failure(*registry, "d", "login with s3cr3t-dataset-pw refused");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[dataset] 'd': FAILED — login with *** refused\n");
}

// Lane sessions: readers and publishers as node kinds of their own.
//   test_dataset_reader     reads dataset [dataset]; rows_in = its rows
//   test_dataset_publisher  publishes [rows] rows as dataset [dataset]
asio::awaitable<Result<monitor::NodeStats>> dataset_reader(NodeContext ctx, NodePorts) {
  // The lookup suspends the node, not a thread, so a reader can start before its publisher and
  // still let the publisher run.
  Result<DatasetHandle> got = co_await lookup_dataset(ctx.datasets, ctx.config.value("dataset", ""));
  // The lookup error is passed on unchanged, which lets the lane tests compare the session error
  // with the registry's exact text.
  if (!got) co_return make_error(got.error());
  monitor::NodeStats stats;
  stats.rows_in = (*got)->rows.size();
  co_return stats;
}

// The registry comes from the node context, as it does for the reader. Without [rows] the node
// publishes a dataset with no rows, which still counts as a publication.
asio::awaitable<Result<monitor::NodeStats>> dataset_publisher(NodeContext ctx, NodePorts) {
  const std::string name = ctx.config.value("dataset", "");
  publish_dataset(*ctx.datasets, name, dataset(name, ctx.config.value("rows", 0)));
  co_return monitor::NodeStats{};
}

class LaneDatasets : public test::EngineTest {
 protected:
  void SetUp() override {
    // The base has to run as well: it registers the kit's kinds, such as test_failer and
    // test_sleeper, which the tests below use.
    test::EngineTest::SetUp();
    static std::once_flag once;
    // SetUp runs before each test, while the flag is static, so the two kinds are registered once
    // per process.
    std::call_once(once, [] {
      register_test_node_kind("test_dataset_reader", PortShape::main_in_out, false, dataset_reader);
      register_test_node_kind("test_dataset_publisher", PortShape::main_in_out, false, dataset_publisher);
    });
  }
  // A lane whose reader r starts before the publisher pub of dataset d.
  Result<SessionNodeStats> read_from(plan::NodePlan publisher) {
    // The given publisher must have the id "pub", since d is declared for that node. No edge joins
    // the two nodes; the dataset is their only link.
    plan::LanePlan l = test::lane("L", {test::node("r", "test_dataset_reader", {{"dataset", "d"}}), std::move(publisher)});
    l.datasets = declared({{"d", "pub"}});
    ::testing::internal::CaptureStderr();
    Result<SessionNodeStats> r = run_session(std::move(l));
    ::testing::internal::GetCapturedStderr();
    return r;
  }
};

// The reader can count 4 rows only if it looks in the registry that the publisher wrote to.
TEST_F(LaneDatasets, EachSessionGivesItsNodesOneRegistry) {
  Result<SessionNodeStats> r = read_from(test::node("pub", "test_dataset_publisher", {{"dataset", "d"}, {"rows", 4}}));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value().at("r").rows_in, 4u);
}

TEST_F(LaneDatasets, ReadersEndWhenThePublisherEndsWithoutPublishing) {
  struct Case {
    plan::NodePlan publisher;
    std::string reader_error;
  };
  // The cases cover four ways to end: a returned error becomes the reason, a plain success and a
  // thrown exception give the default text, and a time limit gives its own. In the last case the
  // sleeper would run for 3600 s, so the limit of 1 s comes first.
  const Case cases[] = {
      {test::node("pub", "test_failer", {{"message", "materialize pub: unknown mode 'x'"}}),
       "dataset 'd': materialize pub: unknown mode 'x'"},
      {test::node("pub", "test_sleeper", {{"seconds", 0}}), "dataset 'd': node 'pub' ended without publishing it"},
      {test::node("pub", "test_crasher", {{"message", "boom"}}), "dataset 'd': node 'pub' ended without publishing it"},
      {test::node("pub", "test_sleeper", test::advanced({{"maxRunSec", "1"}})),
       "dataset 'd': timed out after 1 s (Advanced → Max run time)"},
  };
  for (const Case& c : cases) {
    Result<SessionNodeStats> r = read_from(c.publisher);
    ASSERT_FALSE(r.ok()) << c.publisher.node_type;
    // The session reports the reader's error even where the publisher failed too. The first case
    // gives "Node r failed: dataset 'd': materialize pub: unknown mode 'x'".
    EXPECT_EQ(r.error(), "Node r failed: " + c.reader_error) << c.publisher.node_type;
  }
}

}  // namespace
}  // namespace velmora::engine
