#pragma once
// Lane transactions: the registry of a session's declared transactions, the members joining
// them by resource, and the lane end that commits or rolls each one back.
//
// A native group (any mode but "xa") holds one branch in all; a two-phase group ("xa") one
// PostgreSQL branch per resource, each with its own global transaction id. Lock order: the
// registry lock before any branch lock. The registry lock is held across database round trips
// (a join's acquire and BEGIN, the whole lane end), so joins of one session run one at a time.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "db/db_connection.h"
#include "db/held_pg_connection.h"
#include "db/odbc_pool.h"
#include "plan/plan.h"
#include "runtime/async_mutex.h"

namespace velmora::engine {

// The connection a group holds on one resource, shared by its members there and the lane end.
using TxBranch = std::shared_ptr<db::HeldPgConnection>;
using OdbcTxBranch = std::shared_ptr<db::HeldOdbcConnection>;

struct TxGroup {
  std::string mode;
  std::map<std::string, TxBranch> pg_branches;      // by resource id
  std::map<std::string, std::string> gids;          // by resource id; two-phase groups only
  std::map<std::string, OdbcTxBranch> odbc_branches;  // by resource id
  std::uint64_t members = 0;
  std::uint64_t finished = 0;
  bool failed = false;
  bool done = false;

  bool two_phase() const { return mode == "xa"; }
};

class TxRegistry {
 public:
  TxRegistry(std::string run_id, std::map<std::string, TxGroup> groups)
      : run_id_(std::move(run_id)), groups_(std::move(groups)) {}
  const std::string& run_id() const { return run_id_; }
  runtime::AsyncMutex& lock() { return lock_; }
  // Only under lock().
  std::map<std::string, TxGroup>& groups() { return groups_; }

 private:
  std::string run_id_;
  runtime::AsyncMutex lock_;
  std::map<std::string, TxGroup> groups_;
};

struct TxMember {
  std::string node_id;
  std::string label;
};
struct TxIndexEntry {
  std::string name;
  std::vector<TxMember> members;  // in the lane's node order
};
// Transaction id -> display name and member nodes.
using TxMemberIndex = std::map<std::string, TxIndexEntry>;
// Nodes naming a non-empty transactionId, declared or not.
using TxMemberNodes = std::unordered_set<std::string>;

struct TxSetup {
  std::shared_ptr<TxRegistry> registry;
  TxMemberIndex index;
  TxMemberNodes member_nodes;
};
TxSetup build_tx_registry(std::string run_id, const std::vector<plan::TransactionPlan>& transactions,
                          const std::vector<plan::NodePlan>& nodes);

// The group's branch on this PostgreSQL resource: the existing one, or a connection taken from
// the pool on which BEGIN ran. A failed join leaves the group as it was.
asio::awaitable<Result<TxBranch>> join_pg_transaction(std::shared_ptr<TxRegistry> registry, std::string tx_id,
                                                      std::string resource_id, std::shared_ptr<db::PgPool> pool);

// The group's held connection on this ODBC resource: the existing one, or a connection taken
// from the pool with its autocommit switched off. A two-phase group, or a group that holds
// another resource, is refused.
asio::awaitable<Result<OdbcTxBranch>> join_odbc_transaction(std::shared_ptr<TxRegistry> registry, std::string tx_id,
                                                            std::string resource_id,
                                                            std::shared_ptr<db::OdbcPool> pool);

// One finished member of the group (failed when !success); an unknown id changes nothing.
asio::awaitable<void> record_tx_member_outcome(std::shared_ptr<TxRegistry> registry, std::string tx_id,
                                               bool success);

// Letters and digits (Unicode sense) and "_" kept, every other character one "_".
std::string sanitize_gid_part(std::string_view text);
// "tq_{run}_{tx}_{resource}", sanitized. The server takes a gid of at most 199 bytes: a longer
// one keeps its head and ends in a digest of the whole, so long ids that share a head still
// give distinct gids.
std::string make_xa_gid(std::string_view run_id, std::string_view tx_id, std::string_view resource_id);
inline constexpr std::size_t kMaxGidBytes = 199;

// How the lane end decided one group.
struct TxOutcome {
  std::string group_id;
  std::string reason;               // empty when committing
  std::vector<std::string> errors;  // failures of the commit path
  bool committed = false;
};

// Why the lane's transactions may not commit, besides their members.
struct LaneEndState {
  bool aborted = false;
  // The lane failed outside the members (a node upstream ended early), not by a deliberate
  // stop: the members saw a normal end of input, and committing would keep partial data.
  bool failed = false;
};

// Decides and ends every group not yet done, under the registry lock.
asio::awaitable<std::vector<TxOutcome>> finish_lane_transactions(std::shared_ptr<TxRegistry> registry,
                                                                 LaneEndState state);

// The outcome of each group to its members as panel logs; yields the "NOT committed" message
// of the first group whose commit failed, if any.
std::optional<std::string> report_tx_outcomes(const std::vector<TxOutcome>& outcomes, const TxMemberIndex& index,
                                              const std::string& run_id, const std::string& lane_id);

// Ends an ODBC branch's transaction on the blocking pool, the blocking job holding its lock.
asio::awaitable<Result<void>> end_odbc_branch(OdbcTxBranch branch, bool commit);

}  // namespace velmora::engine
