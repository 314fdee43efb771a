// The only way the tools reach the server: dial settings from the connection
// and authentication options, a lazily dialed master session with the
// tool-wide settings, and a copy of it for every operation.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "common/db/command_runner.h"
#include "common/db/connection_error.h"
#include "common/options/options.h"
#include "platform/bson/value.h"
#include "platform/driver/driver.h"

namespace common::db {

// Settings of the master session (a bit set).
using sessionFlag = uint32_t;
// The master session gets no socket time-out.
inline constexpr sessionFlag SessionNoSocketTimeout = 4;

// The kind of server the tool is connected to.
using NodeType = std::string;
inline constexpr std::string_view Standalone = "standalone";
inline constexpr std::string_view ReplSet = "replset";
inline constexpr std::string_view Zarvos = "zarvos";
inline constexpr std::string_view Unknown = "unknown";

// The node type an isMaster reply describes: "replset" when "setName" or
// "hosts" holds a value other than null, "zarvos" when "msg" is "isdbgrid",
// else "standalone".
NodeType NodeTypeFromIsMaster(const bson::D& reply);

// Turns the options into dial settings and dials.
class DBConnector {
 public:
  virtual ~DBConnector() = default;
  virtual base::Error Configure(const options::ToolOptions& opts) = 0;
  virtual std::expected<driver::Session, base::Error> GetNewSession() = 0;
};

class VanillaDBConnector : public DBConnector {
 public:
  // Never fails.
  base::Error Configure(const options::ToolOptions& opts) override;
  std::expected<driver::Session, base::Error> GetNewSession() override;
  const driver::DialInfo& DialInfo() const { return dialInfo_; }

 private:
  driver::DialInfo dialInfo_;
};

// Functions that may supply a connector for given options; the first that
// returns one wins, else a VanillaDBConnector is used. Empty unless a build
// adds one.
using GetConnectorFunc = std::function<std::unique_ptr<DBConnector>(const options::ToolOptions&)>;
std::vector<GetConnectorFunc>& GetConnectorFuncs();

class SessionProvider : public CommandRunner {
 public:
  // A provider on the given connector (already configured), with read mode
  // primary and every other setting off. No connection is made.
  explicit SessionProvider(std::unique_ptr<DBConnector> connector);

  // A copy of the master session, dialing it first when there is none yet. A
  // failed dial ("error connecting to db server: <cause>") leaves no master
  // session, so the next request dials again.
  std::expected<driver::Session, base::Error> GetSession();

  // Each stores the setting and applies all settings to the master session
  // when there is one; copies handed out earlier keep theirs.
  void SetFlags(sessionFlag flags);
  void SetReadPreference(driver::Mode mode);
  void SetBypassDocumentValidation(bool bypass);
  void SetTags(bson::D tags);

  // CommandRunner. Each query works on its own session copy, closed on every way out.
  base::Error Run(const bson::D& command, bson::D& result, std::string_view db) override;
  std::expected<std::vector<std::string>, base::Error> DatabaseNames() override;
  std::expected<std::vector<std::string>, base::Error> CollectionNames(std::string_view db) override;
  base::Error FindOne(std::string_view db, std::string_view collection, int skip, const bson::Value& query,
                      const std::vector<std::string>& sort, bson::D& into, int flags) override;
  base::Error Remove(std::string_view db, std::string_view collection, const bson::Value& query) override;

  // From the server's isMaster reply: "replset" when it names a set or hosts,
  // "zarvos" for a router, else "standalone"; "unknown" with an error.
  std::pair<NodeType, base::Error> GetNodeType();
  std::expected<bool, base::Error> IsReplicaSet();
  std::expected<bool, base::Error> IsZarvos();
  // Whether the server can open a repair cursor on db.collection; errors
  // explain why not.
  std::expected<bool, base::Error> SupportsRepairCursor(std::string_view db, std::string_view collection);
  // Whether the server takes insert, update and delete as commands (wire
  // version 2 and later).
  std::expected<bool, base::Error> SupportsWriteCommands();

 private:
  void RefreshLocked();

  std::unique_ptr<DBConnector> connector_;
  std::mutex masterSessionLock_;
  std::optional<driver::Session> masterSession_;
  bool bypassDocumentValidation_ = false;
  sessionFlag flags_ = 0;
  driver::Mode readPreference_ = driver::Mode::kPrimary;
  std::optional<bson::D> tags_;
};

// Builds the provider for the options: prompts for the password when a user
// name is given without one (storing it in opts.Auth), then configures the
// connector ("error configuring the connector: <cause>").
std::expected<std::unique_ptr<SessionProvider>, base::Error> NewSessionProvider(options::ToolOptions& opts);

// Query flags on a query and its session: QueryFlagSnapshot makes a snapshot
// query, QueryFlagOplogReplay sets the oplog-replay flag, QueryFlagPrefetch
// asks for a cursor's next batch as soon as the current one arrives.
driver::Query& ApplyFlags(driver::Query& query, driver::Session& session, int flags);

}  // namespace common::db
