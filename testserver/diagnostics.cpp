// Commands about the server itself: the handshake forms, build facts, ping,
// parameters.
#include "testserver/server.h"

#include "testserver/bsonio.h"
#include "testserver/command_args.h"

namespace testserver {

using namespace args;

bson::D Server::IsMaster(Session&, const std::string&, bson::D&) {
  std::string me;
  {
    // The address is copied under the lock, and the rest of the reply is built without holding it.
    std::lock_guard lock(mu_);
    me = address_;
  }
  // Not master: a secondary of a replica set (which knows no primary), or
  // else a server that takes no writes.
  const bool master = !options_.not_master;
  bson::D d{{"ismaster", master}};
  if (!options_.repl_set.empty()) {
    d.push_back({"secondary", !master});
    d.push_back({"setName", options_.repl_set});
    d.push_back({"setVersion", 1});
    // The set lists this server as its one host in either role. When it is not master, primary is
    // left out, because no primary is known.
    d.push_back({"hosts", bson::A{me}});
    if (master) d.push_back({"primary", me});
    d.push_back({"me", me});
    d.push_back({"tags", bson::D{}});
  }
  if (options_.router) d.push_back({"msg", "isdbgrid"});
  d.push_back({"maxBsonObjectSize", kMaxBsonObjectSize});
  d.push_back({"maxMessageSizeBytes", kMaxMessageSize});
  d.push_back({"maxWriteBatchSize", options_.wire_version >= 6 ? 100000 : 1000});
  d.push_back({"localTime", bson::DateTime{NowMillis()}});
  d.push_back({"maxWireVersion", options_.wire_version});
  d.push_back({"minWireVersion", 0});
  d.push_back({"ok", 1.0});
  return d;
}

bson::D Server::Hello(Session& s, const std::string& db, bson::D& cmd) {
  bson::D d = IsMaster(s, db, cmd);
  // Inserts at position 1, just behind ismaster. This relies on IsMaster having put that field
  // first, and keeps the remaining fields identical in both handshake forms.
  d.insert(d.begin() + 1, bson::Elem{"isWritablePrimary", !options_.not_master});
  return d;
}

bson::D Server::BuildInfo(Session&, const std::string&, bson::D&) {
  VersionInfo v = VersionFor(options_.wire_version);
  bson::A arr;
  for (int x : v.array) arr.emplace_back(x);
  // The version text and versionArray both come from the configured wire version, so the two agree
  // with what the handshake reports.
  return {{"version", v.version},
          {"gitVersion", "0000000000000000000000000000000000000000"},
          {"versionArray", std::move(arr)},
          {"bits", 64},
          {"maxBsonObjectSize", kMaxBsonObjectSize},
          {"ok", 1.0}};
}

bson::D Server::Ping(Session&, const std::string&, bson::D&) { return {{"ok", 1.0}}; }

bson::D Server::GetParameter(Session&, const std::string&, bson::D& cmd) {
  // Only the presence of the parameter counts, not its value, so {authSchemaVersion: 0} asks for
  // it too.
  bool wants = Get(cmd, "authSchemaVersion") != nullptr;
  // Servers before auth-schema versions (wire version 2) know no such option.
  if (!wants || options_.no_auth_schema_version || options_.wire_version < 2) {
    return {{"ok", 0.0}, {"errmsg", "no option found to get"}};
  }
  // Wire version 2 reports schema 3 and later ones report 5. Lower versions have already been
  // turned away above.
  return {{"authSchemaVersion", options_.wire_version == 2 ? 3 : 5}, {"ok", 1.0}};
}

}  // namespace testserver
