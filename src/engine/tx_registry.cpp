/*
 * Carries the declared transactions of a lane from setup to their final commit or rollback. The
 * registry is built once with a member count per group; members then join by resource, which opens
 * a branch or shares the existing one, and report their outcome. At the lane end those counts and
 * flags, with the lane's own state, decide each group, and the branches are ended in one phase or
 * two. The registry lock guards the groups throughout, so a join, an outcome report and the lane
 * end cannot interleave. The outcomes are finally turned into log events for the members.
 */
#include "engine/tx_registry.h"

#include <exception>
#include <utility>

#include <fmt/format.h>

#include "base/diagnostics.h"
#include "base/digest.h"
#include "base/text.h"
#include "monitor/event_bus.h"
#include "plan/node_spec.h"
#include "runtime/blocking_pool.h"
#include "runtime/task_failure.h"

namespace velmora::engine {

namespace {

// A node without the property yields a null pointer and belongs to no group; the comparison is
// exact, letter case included.
bool names_transaction(const plan::NodePlan& node, const std::string& tx_id) {
  const std::string* tx = plan::envelope_prop_text(node.spec, "transactionId");
  return tx && *tx == tx_id;
}

// One statement on a branch, under its lock; a crashed job is a failure like any other.
asio::awaitable<Result<void>> run_on_branch(TxBranch branch, std::string sql) {
  // The job captures its own copy of the statement, so it does not depend on this coroutine's
  // frame while it runs.
  std::function<Result<void>(db::PgClientConnection&)> work = [sql](db::PgClientConnection& c) {
    return db::pg_run_statement(c, sql);
  };
  try {
    auto running = db::run_on_held_pg<void>(std::move(branch), std::move(work));
    Result<void> done = co_await std::move(running);
    co_return done;
  } catch (const runtime::TaskPanic& e) {
    co_return make_error(e.what());
  }
}

const char* flag_text(bool b) { return b ? "true" : "false"; }

// Looks for the server's setting name in the error text. With no match the result is empty, so
// callers can append it unconditionally.
std::string prepare_hint(const std::string& error) {
  if (error.find("max_prepared_transactions") == std::string::npos) return {};
  return " — XA requires 'max_prepared_transactions > 0' in postgresql.conf (then restart the server)";
}

// The branches of a native group, each ended with the verb.
asio::awaitable<void> end_native_branches(std::string group_id, std::map<std::string, TxBranch> branches,
                                          bool commit, bool failed, std::vector<std::string>* errors) {
  const std::string verb = commit ? "COMMIT" : "ROLLBACK";
  // A failure does not end the loop: the remaining branches are still ended.
  for (auto& [resource, branch] : branches) {
    auto running = run_on_branch(branch, verb);
    Result<void> done = co_await std::move(running);
    if (done) {
      diag::stderr_line(fmt::format("[tx] group '{}': {} (aborted={}, resource '{}')", group_id, verb,
                                    flag_text(failed), resource));
      continue;
    }
    diag::stderr_line(fmt::format("[tx] group '{}': {} FAILED ({}): {}", group_id, verb, resource, done.error()));
    // A failed ROLLBACK is printed but not added to the errors, since report_tx_outcomes reads a
    // non-empty list as a commit that failed.
    if (commit) errors->push_back(fmt::format("COMMIT failed on '{}': {}", resource, done.error()));
  }
}

// Two phases across the group's PostgreSQL branches.
asio::awaitable<void> end_two_phase_branches(std::string group_id, std::map<std::string, TxBranch> branches,
                                             std::map<std::string, std::string> gids, bool commit,
                                             std::vector<std::string>* errors) {
  if (!commit) {
    // PREPARE TRANSACTION is issued only on the commit path below, so here each branch still has
    // an ordinary session transaction and a plain ROLLBACK ends it. The result is dropped: the
    // group is already reported as rolled back.
    for (auto& [resource, branch] : branches) {
      auto running = run_on_branch(branch, "ROLLBACK");
      (void)co_await std::move(running);
      diag::stderr_line(fmt::format("[xa] group '{}' resource '{}': ROLLBACK", group_id, resource));
    }
    co_return;
  }
  struct Prepared {
    std::string resource, gid;
    TxBranch branch;
  };
  // The branches split in two lists because they need different statements afterwards. With
  // resources a, b and c, where PREPARE fails on b: a is in prepared and gets ROLLBACK PREPARED,
  // while b and c are in not_prepared and get a plain ROLLBACK. PREPARE is never sent to c.
  bool all_prepared = true;
  std::vector<Prepared> prepared;
  std::vector<std::pair<std::string, TxBranch>> not_prepared;
  for (auto& [resource, branch] : branches) {
    if (!all_prepared) {
      not_prepared.emplace_back(resource, branch);
      continue;
    }
    // The join stores the gid under the same resource id as the branch. Without one the branch
    // cannot be prepared, and that counts as a failed first phase for the whole group.
    auto gid = gids.find(resource);
    if (gid == gids.end()) {
      errors->push_back(fmt::format("no transaction id for resource '{}'", resource));
      all_prepared = false;
      not_prepared.emplace_back(resource, branch);
      continue;
    }
    diag::stderr_line(fmt::format("[xa] group '{}': PREPARE TRANSACTION '{}' (resource '{}')", group_id,
                                  gid->second, resource));
    auto running = run_on_branch(branch, fmt::format("PREPARE TRANSACTION '{}'", gid->second));
    Result<void> done = co_await std::move(running);
    if (done) {
      // The gid is kept with the branch because from here on the transaction can be ended only by
      // naming it; the session is no longer inside it.
      prepared.push_back(Prepared{resource, gid->second, branch});
      continue;
    }
    const std::string hint = prepare_hint(done.error());
    diag::stderr_line(
        fmt::format("[xa] group '{}': PREPARE FAILED (resource '{}'): {}{}", group_id, resource, done.error(), hint));
    errors->push_back(fmt::format("PREPARE failed on '{}': {}{}", resource, done.error(), hint));
    all_prepared = false;
    not_prepared.emplace_back(resource, branch);
  }
  // The group's decision is fixed here, after the last PREPARE. One missing vote turns the second
  // phase into a rollback for all that did prepare.
  const char* second = all_prepared ? "COMMIT PREPARED" : "ROLLBACK PREPARED";
  for (Prepared& p : prepared) {
    // A prepared transaction belongs to the server, not to the session: any connection of the
    // resource may end it, and the branch's own is the one at hand.
    auto running = run_on_branch(p.branch, fmt::format("{} '{}'", second, p.gid));
    Result<void> done = co_await std::move(running);
    if (done) {
      diag::stderr_line(fmt::format("[xa] group '{}': {} '{}' (resource '{}')", group_id, second, p.gid, p.resource));
      continue;
    }
    // A prepared transaction outlives its session and keeps its locks on the server until someone
    // ends it by gid, hence the full gid and resource in the message. The loop goes on, so one
    // failure does not leave the other prepared branches open as well.
    diag::stderr_line(fmt::format("[xa] group '{}': {} '{}' FAILED: {} — transaction IN DOUBT on '{}', resolve it by hand",
                                  group_id, second, p.gid, done.error(), p.resource));
    errors->push_back(fmt::format("{} '{}' failed on '{}': {} — transaction in doubt, resolve it by hand", second,
                                  p.gid, p.resource, done.error()));
  }
  if (all_prepared) co_return;
  // These transactions were never handed over to the server, so they are ended by their own
  // session. For the branch whose PREPARE failed, PostgreSQL has already rolled back and this
  // ROLLBACK finds nothing to do; the ones after it still have their transaction open.
  for (auto& [resource, branch] : not_prepared) {
    auto running = run_on_branch(branch, "ROLLBACK");
    (void)co_await std::move(running);
    diag::stderr_line(fmt::format("[xa] group '{}' resource '{}': ROLLBACK (not prepared)", group_id, resource));
  }
}

// Called with the registry lock held.
Result<TxGroup*> declared_group(TxRegistry& registry, const std::string& tx_id) {
  // The returned pointer refers into a std::map, whose elements do not move, so the joins may keep
  // it across their awaits while they hold the lock.
  auto found = registry.groups().find(tx_id);
  if (found == registry.groups().end())
    return make_error(fmt::format("transaction '{}' not declared in the lane", tx_id));
  return &found->second;
}

}  // namespace

// Scans all nodes once per transaction, so that group.members equals the number of nodes naming
// it; the lane end compares that count with the finished ones. Two nodes naming "t1" give members
// = 2. When an id is declared twice the later declaration replaces the earlier one in both maps,
// which keeps registry and index in step.
TxSetup build_tx_registry(std::string run_id, const std::vector<plan::TransactionPlan>& transactions,
                          const std::vector<plan::NodePlan>& nodes) {
  std::map<std::string, TxGroup> groups;
  TxSetup setup;
  for (const plan::TransactionPlan& t : transactions) {
    TxGroup group;
    group.mode = t.mode;
    TxIndexEntry entry;
    entry.name = t.name;
    for (const plan::NodePlan& n : nodes) {
      if (!names_transaction(n, t.id)) continue;
      ++group.members;
      entry.members.push_back(TxMember{n.node_id, n.label});
    }
    groups.insert_or_assign(t.id, std::move(group));
    setup.index.insert_or_assign(t.id, std::move(entry));
  }
  // A separate pass over the nodes, because the loop above meets only declared ids. A node naming
  // an undeclared transaction is therefore in member_nodes, though no group counts it.
  for (const plan::NodePlan& n : nodes) {
    const std::string* tx = plan::envelope_prop_text(n.spec, "transactionId");
    if (tx && !tx->empty()) setup.member_nodes.insert(n.node_id);
  }
  setup.registry = std::make_shared<TxRegistry>(std::move(run_id), std::move(groups));
  return setup;
}

// The lock is held from the lookup to the insertion, across acquire and BEGIN. Two members joining
// the same resource at once thus get one branch: the second waits, then finds the first one's
// entry. Releasing the lock in between would let both open a transaction.
asio::awaitable<Result<TxBranch>> join_pg_transaction(std::shared_ptr<TxRegistry> registry, std::string tx_id,
                                                      std::string resource_id, std::shared_ptr<db::PgPool> pool) {
  auto locking = registry->lock().lock();
  runtime::AsyncMutexGuard guard = co_await std::move(locking);
  Result<TxGroup*> declared = declared_group(*registry, tx_id);
  if (!declared) co_return std::move(declared).take_error();
  TxGroup& group = **declared;
  // A two-phase group takes a further branch for each new resource. A native group has no way to
  // commit two connections together, so a second resource is refused, whether the first is ODBC or
  // PostgreSQL.
  if (group.two_phase()) {
    if (auto b = group.pg_branches.find(resource_id); b != group.pg_branches.end()) co_return b->second;
  } else {
    const std::string multiple = fmt::format(
        "transaction '{}' is native but involves multiple resources: use the same resource for all members, or "
        "switch to XA",
        tx_id);
    if (!group.odbc_branches.empty()) co_return make_error(multiple);
    if (!group.pg_branches.empty()) {
      if (auto b = group.pg_branches.find(resource_id); b != group.pg_branches.end()) co_return b->second;
      co_return make_error(multiple);
    }
  }
  auto acquiring = pool->acquire();
  Result<db::PgPool::Lease> lease = co_await std::move(acquiring);
  if (!lease)
    co_return make_error(fmt::format("tx '{}': acquire failed ({}): {}", tx_id, resource_id, lease.error()));
  auto branch = std::make_shared<db::HeldPgConnection>(std::move(*lease));
  auto beginning = run_on_branch(branch, "BEGIN");
  Result<void> begun = co_await std::move(beginning);
  // A failed BEGIN leaves the connection outside any transaction: it goes back to the pool.
  if (!begun) co_return make_error(fmt::format("tx '{}': BEGIN failed ({}): {}", tx_id, resource_id, begun.error()));
  // The branch is entered only after BEGIN succeeded, so the lane end can count on an open
  // transaction behind each entry, and a later member may retry a join that failed.
  group.pg_branches.emplace(resource_id, branch);
  if (group.two_phase()) {
    // The gid is fixed at the join and stored, so the lane end uses the same text for PREPARE and
    // for the second phase.
    std::string gid = make_xa_gid(registry->run_id(), tx_id, resource_id);
    diag::stderr_line(fmt::format("[xa] group '{}' resource '{}': BEGIN — gid='{}'", tx_id, resource_id, gid));
    group.gids.insert_or_assign(resource_id, std::move(gid));
  } else {
    diag::stderr_line(fmt::format("[tx] group '{}': BEGIN (native, resource '{}')", tx_id, resource_id));
  }
  co_return branch;
}

// Works like join_pg_transaction, under the same lock, but the transaction is begun by a blocking
// job and a group never holds more than one ODBC branch.
asio::awaitable<Result<OdbcTxBranch>> join_odbc_transaction(std::shared_ptr<TxRegistry> registry, std::string tx_id,
                                                            std::string resource_id,
                                                            std::shared_ptr<db::OdbcPool> pool) {
  auto locking = registry->lock().lock();
  runtime::AsyncMutexGuard guard = co_await std::move(locking);
  Result<TxGroup*> declared = declared_group(*registry, tx_id);
  if (!declared) co_return std::move(declared).take_error();
  TxGroup& group = **declared;
  if (group.two_phase())
    co_return make_error(fmt::format(
        "transaction '{}': XA (two-phase commit) is not available on ODBC databases (Oracle, Informix, generic ODBC): "
        "use a native transaction with a single resource",
        tx_id));
  const std::string multiple = fmt::format(
      "transaction '{}' is native but involves multiple resources: use the same resource for all members", tx_id);
  // Any PostgreSQL branch rules the join out, even one with the same resource id, because the two
  // maps hold different connections.
  if (!group.pg_branches.empty()) co_return make_error(multiple);
  if (!group.odbc_branches.empty()) {
    if (auto b = group.odbc_branches.find(resource_id); b != group.odbc_branches.end()) co_return b->second;
    co_return make_error(multiple);
  }
  auto acquiring = db::acquire_odbc_connection(pool);
  Result<db::PooledOdbcConnection> conn = co_await std::move(acquiring);
  if (!conn) co_return make_error(fmt::format("tx '{}': {} ({})", tx_id, conn.error(), resource_id));
  auto pooled = std::make_shared<db::PooledOdbcConnection>(std::move(*conn));
  // The job keeps the connection alive through the shared pointer and moves it into the call,
  // which hands it back on success. From then on the connection is in begun, and *pooled must not
  // be used.
  auto begin = [pooled]() { return db::begin_odbc_transaction(std::move(*pooled)); };
  auto beginning = db::run_odbc_job<Result<db::PooledOdbcConnection>>(std::move(begin), "ODBC task failed");
  Result<db::PooledOdbcConnection> begun = co_await std::move(beginning);
  if (!begun) co_return make_error(fmt::format("tx '{}': {} ({})", tx_id, begun.error(), resource_id));
  auto branch = std::make_shared<db::HeldOdbcConnection>();
  branch->connection = std::move(*begun);
  group.odbc_branches.emplace(resource_id, branch);
  diag::stderr_line(fmt::format("[tx] group '{}': BEGIN (native ODBC, resource '{}')", tx_id, resource_id));
  co_return branch;
}

// Must run once per member. With two members, a second report from the same node would bring
// finished to 2 and hide that the other never finished. A failure sticks: no later success clears
// the flag.
asio::awaitable<void> record_tx_member_outcome(std::shared_ptr<TxRegistry> registry, std::string tx_id,
                                               bool success) {
  auto locking = registry->lock().lock();
  runtime::AsyncMutexGuard guard = co_await std::move(locking);
  auto found = registry->groups().find(tx_id);
  if (found == registry->groups().end()) co_return;
  ++found->second.finished;
  if (!success) found->second.failed = true;
}

// Walks the text by whole characters: next_scalar moves pos past one, and the bytes between from
// and pos are copied together or replaced by a single "_". So "run-1/é" becomes "run_1_é". Quotes
// must go on being replaced, because the gid is put between single quotes in the statements
// without further escaping.
std::string sanitize_gid_part(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t from = pos;
    const char32_t cp = text::next_scalar(text, pos);
    if (cp == U'_' || text::is_alphabetic(cp) || text::is_numeric(cp))
      out.append(text.substr(from, pos - from));
    else
      out += '_';
  }
  return out;
}

std::string make_xa_gid(std::string_view run_id, std::string_view tx_id, std::string_view resource_id) {
  std::string gid = fmt::format("tq_{}_{}_{}", sanitize_gid_part(run_id), sanitize_gid_part(tx_id),
                                sanitize_gid_part(resource_id));
  if (gid.size() <= kMaxGidBytes) return gid;
  // The tail is 17 bytes, "_" and 16 hex digits, which leaves 182 for the head. The digest covers
  // the full text, including the part cut off.
  const std::string tail = "_" + digest::sha256_hex(gid).substr(0, 16);
  std::size_t keep = 0;
  for (std::size_t pos = 0; pos < gid.size();) {
    std::size_t next = pos;
    (void)text::next_scalar(gid, next);
    // Stops at a character boundary, never inside a multi-byte sequence. In plain ASCII the head
    // is 182 bytes and the gid 199. If a two-byte character starts at offset 181, next is 183 and
    // 183 + 17 = 200 is too long, so the head ends at 181 and the gid has 198 bytes.
    if (next + tail.size() > kMaxGidBytes) break;
    keep = pos = next;
  }
  return gid.substr(0, keep) + tail;
}

asio::awaitable<Result<void>> end_odbc_branch(OdbcTxBranch branch, bool commit) {
  auto locking = branch->lock.lock();
  runtime::AsyncMutexGuard guard = co_await std::move(locking);
  // The guard moves into shared ownership with the job, so the branch stays locked while the
  // blocking call runs, even if this coroutine is gone before it ends.
  auto owned = std::make_shared<runtime::AsyncMutexGuard>(std::move(guard));
  auto job = [branch, owned, commit]() -> Result<void> {
    Result<void> r = db::end_odbc_transaction(*branch, commit);
    // Unlocked as soon as the call returns, since this coroutine also holds a reference to the
    // guard and would otherwise prolong the lock.
    owned->unlock();
    return r;
  };
  try {
    auto running = runtime::run_blocking(std::move(job));
    Result<void> done = co_await std::move(running);
    co_return done;
  } catch (const runtime::TaskPanic& e) {
    co_return make_error(fmt::format("ODBC task failed: {}", e.what()));
  }
}

// Groups are handled in order of their id, with the lock held to the end. A second call skips
// those already done and returns outcomes only for groups it decided itself.
asio::awaitable<std::vector<TxOutcome>> finish_lane_transactions(std::shared_ptr<TxRegistry> registry,
                                                                 LaneEndState state) {
  auto locking = registry->lock().lock();
  runtime::AsyncMutexGuard guard = co_await std::move(locking);
  std::vector<TxOutcome> outcomes;
  for (auto& [group_id, group] : registry->groups()) {
    if (group.done) continue;
    // Set before the first await on this group, so that it is not decided twice even if ending its
    // branches goes wrong.
    group.done = true;
    TxOutcome outcome;
    outcome.group_id = group_id;
    // The first matching reason wins, so a failed member is named ahead of the lane's own state.
    // The count comes last: 2 of 3 members finished means rollback, though none failed. A group
    // without members passes (0 < 0 is false) and counts as committed with no statement sent.
    if (group.failed)
      outcome.reason = "a member failed";
    else if (state.aborted)
      outcome.reason = "the lane was interrupted";
    else if (state.failed)
      outcome.reason = "the lane failed";
    else if (group.finished < group.members)
      outcome.reason = "a member did not finish";
    const bool commit = outcome.reason.empty();
    if (!commit)
      diag::stderr_line(fmt::format("[tx] group '{}': rollback — {} ({}/{} members finished)", group_id,
                                    outcome.reason, group.finished, group.members));
    const std::string verb = commit ? "COMMIT" : "ROLLBACK";
    // Takes the branches out of the group, so the registry no longer keeps the connections; they
    // are released once this iteration and any member still sharing them let go.
    std::map<std::string, OdbcTxBranch> odbc = std::exchange(group.odbc_branches, {});
    for (auto& [resource, branch] : odbc) {
      auto ending = end_odbc_branch(branch, commit);
      Result<void> done = co_await std::move(ending);
      if (done) {
        diag::stderr_line(fmt::format("[tx] group '{}': {} (aborted={}, ODBC resource '{}')", group_id, verb,
                                      flag_text(group.failed), resource));
        continue;
      }
      diag::stderr_line(
          fmt::format("[tx] group '{}': {} FAILED (ODBC resource '{}'): {}", group_id, verb, resource, done.error()));
      if (commit) outcome.errors.push_back(fmt::format("COMMIT failed on '{}': {}", resource, done.error()));
    }
    std::map<std::string, TxBranch> pg = std::exchange(group.pg_branches, {});
    // The ODBC loop above finds nothing for a two-phase group, since join_odbc_transaction refuses
    // those. A native group has its single branch in one of the two maps.
    if (group.two_phase()) {
      auto ending = end_two_phase_branches(group_id, std::move(pg), group.gids, commit, &outcome.errors);
      co_await std::move(ending);
    } else {
      auto ending = end_native_branches(group_id, std::move(pg), commit, group.failed, &outcome.errors);
      co_await std::move(ending);
    }
    // An empty reason with committed == false means that a commit was tried and failed, which the
    // report keeps apart from a decided rollback.
    outcome.committed = commit && outcome.errors.empty();
    outcomes.push_back(std::move(outcome));
  }
  co_return outcomes;
}

std::optional<std::string> report_tx_outcomes(const std::vector<TxOutcome>& outcomes, const TxMemberIndex& index,
                                              const std::string& run_id, const std::string& lane_id) {
  std::optional<std::string> commit_failure;
  for (const TxOutcome& o : outcomes) {
    auto entry = index.find(o.group_id);
    std::string display = o.group_id;
    // A blank name, or an id missing from the index, falls back to the id itself.
    if (entry != index.end() && !text::is_blank(entry->second.name)) display = entry->second.name;
    std::string message;
    std::string level;
    if (o.committed) {
      message = fmt::format("Transaction '{}': committed", display);
      level = "info";
    } else if (!o.errors.empty()) {
      message = fmt::format("Transaction '{}': NOT committed — {}", display, fmt::join(o.errors, "; "));
      level = "error";
    } else {
      message = fmt::format("Transaction '{}': rolled back — {}", display, o.reason);
      level = "warn";
    }
    if (entry != index.end())
      for (const TxMember& m : entry->second.members)
        monitor::publish_event(monitor::NodeLog{run_id, lane_id, m.node_id, m.label, level, 0, message, "panel"});
    // Stands outside the index check, so a failed commit is returned even for a group with no
    // known members. Later failures are still logged to their members.
    if (!o.errors.empty() && !commit_failure) commit_failure = message;
  }
  return commit_failure;
}

}  // namespace velmora::engine
