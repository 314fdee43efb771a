// Users and roles are never written into the server's admin collections
// directly: they are loaded into temporary collections and the server merges
// them with "_mergeAuthzCollections", which knows how its own auth data must
// look.
#include "zarvorestore/users_roles.h"

#include <span>
#include <string>
#include <vector>

#include "base/cleanup.h"
#include "common/auth/auth.h"
#include "common/db/bson_source.h"
#include "common/db/command_runner.h"
#include "common/db/decoded_source.h"
#include "common/log/log.h"
#include "common/util/util.h"
#include "zarvorestore/input_files.h"

namespace zarvorestore {

using common::intents::IntentPtr;
using common::log::Log;
using common::log::Logf;
using common::log::VerbosityAlways;
using common::log::VerbosityDetail;
using common::log::VerbosityInfo;
using common::log::VerbosityTrace;

namespace {

// An opened data file of which the first bytes were already read: they are
// read again first. Opening and closing stay with the file's owner.
class peekedFile : public common::intents::file {
 public:
  peekedFile(std::shared_ptr<common::intents::file> inner, std::string head)
      : inner_(std::move(inner)), head_(std::move(head)) {}
  base::Error Open() override { return {}; }
  base::Error Close() override { return {}; }
  int64_t Pos() override { return inner_->Pos(); }
  base::IoResult Write(std::string_view data) override { return inner_->Write(data); }
  base::IoResult Read(std::span<char> buf) override {
    if (used_ < head_.size()) {
      size_t n = std::min(buf.size(), head_.size() - used_);
      std::copy_n(head_.data() + used_, n, buf.data());
      used_ += n;
      return {n, {}};
    }
    return inner_->Read(buf);
  }

 private:
  std::shared_ptr<common::intents::file> inner_;
  std::string head_;
  size_t used_ = 0;
};

// The first byte of an opened file: none when it holds no data at all. The
// size on disk cannot tell (an empty compressed file has a few bytes).
std::expected<std::string, base::Error> peekFirstByte(common::intents::file& f) {
  char c = 0;
  for (;;) {
    base::IoResult r = f.Read(std::span<char>(&c, 1));
    if (r.n == 1) return std::string(1, c);
    if (base::Is(r.err, base::ErrEOF())) return std::string();
    if (r.err) return std::unexpected(r.err);
  }
}

// The server's commands for the auth-schema version query, over one session.
class sessionRunner : public common::db::CommandRunner {
 public:
  explicit sessionRunner(Session& s) : s_(s) {}
  base::Error Run(const bson::D& command, bson::D& result, std::string_view db) override {
    auto reply = s_.Run(db, command);
    if (!reply) return reply.error();
    result = std::move(*reply);
    return {};
  }
  std::expected<std::vector<std::string>, base::Error> CollectionNames(std::string_view db) override {
    return s_.CollectionNames(db);
  }
  std::expected<std::vector<std::string>, base::Error> DatabaseNames() override {
    return std::unexpected(base::NewError("listing databases is not offered here"));
  }
  base::Error FindOne(std::string_view, std::string_view, int, const bson::Value&, const std::vector<std::string>&,
                      bson::D&, int) override {
    return base::NewError("queries are not offered here");
  }
  base::Error Remove(std::string_view, std::string_view, const bson::Value&) override {
    return base::NewError("removes are not offered here");
  }

 private:
  Session& s_;
};

std::string valueText(const bson::Value* v) { return v ? base::Sprintf("%v", *v) : std::string("<nil>"); }

// Drops a temporary collection of "admin" on its own session. Failures are
// only logged: the merge's result stands either way.
void dropTempCollection(Server& server, const std::string& name) {
  auto session = server.GetSession();
  if (!session) {
    Logf(VerbosityInfo, "error establishing connection to drop temporary collection admin.%v: %v", name,
         session.error());
    return;
  }
  Logf(VerbosityTrace, "dropping temporary collection admin.%v", name);
  if (base::Error err = (*session)->DropCollection("admin", name)) {
    Logf(VerbosityInfo, "error dropping temporary collection admin.%v: %v", name, err);
  }
}

}  // namespace

std::expected<int, base::Error> GetDumpAuthVersion(const IntentPtr& intent, const Settings& settings) {
  if (!intent) {
    if (settings.RestoreDBUsersAndRoles) {
      Logf(VerbosityAlways, "no system.version bson file found in '%v' database dump", settings.DB);
      Log(VerbosityAlways, "warning: assuming users and roles collections are of auth version 3");
      Log(VerbosityAlways, "if users are from an earlier version of ZarvoDB, they may not restore properly");
      return 3;
    }
    Log(VerbosityInfo, "no system.version bson file found in dump");
    Log(VerbosityAlways, "assuming users in the dump directory are from <= 2.4 (auth version 1)");
    return 1;
  }

  if (base::Error err = intent->BSONFile->Open()) return std::unexpected(err);
  auto closeFile = base::CloseOnExit::IgnoringErrors(
      *intent->BSONFile, "the version file was only read: closing it cannot change the version found");
  common::db::DecodedBSONSource source(common::db::OpenBSONSource(std::make_unique<borrowedFile>(intent->BSONFile)));
  base::ScopeGuard closeSource(
      [&source] { base::IgnoreError(source.Close(), "the source borrows the file and closes nothing"); });

  bson::D doc;
  while (source.Next(doc)) {
    const bson::Value* id = bson::Lookup(doc, "_id");
    const std::string* idText = id ? id->Get<std::string>() : nullptr;
    if (idText && *idText == "authSchema") {
      const bson::Value* version = bson::Lookup(doc, "currentVersion");
      const int32_t* v = version ? version->Get<int32_t>() : nullptr;
      if (!v) return std::unexpected(base::NewError("can't unmarshal system.version curentVersion as an int"));
      return *v;
    }
    Logf(VerbosityDetail, "system.version document is not an authSchema %v", valueText(id));
    doc.clear();
  }
  if (base::Error err = source.Err()) {
    Logf(VerbosityInfo, "can't unmarshal system.version document: %v", err);
  }
  return std::unexpected(base::NewError("system.version bson file does not have authSchema document"));
}

base::Error ValidateAuthVersions(const authVersionPair& v) {
  auto restoring = [&] {
    Logf(VerbosityInfo, "restoring users and roles of auth version %v to a server of auth version %v", v.Dump,
         v.Server);
  };
  if (v.Dump == 2 || v.Dump == 4) {
    return base::Errorf(
        "cannot restore users and roles from a dump file with auth version %v; finish the upgrade or roll it back",
        v.Dump);
  }
  if (v.Server == 2 || v.Server == 4) {
    return base::Errorf(
        "cannot restore users and roles to a server with auth version %v; finish the upgrade or roll it back",
        v.Server);
  }
  if ((v.Dump == 3 && v.Server == 5) || (v.Dump == 5 && v.Server == 5) || (v.Dump == 3 && v.Server == 3) ||
      (v.Dump == 1 && v.Server == 1)) {
    restoring();
    return {};
  }
  if ((v.Dump == 1 && v.Server == 5) || (v.Dump == 5 && v.Server == 3)) {
    return base::Errorf("cannot restore users of auth version %v to a server of auth version %v", v.Dump, v.Server);
  }
  if (v.Dump == 1 && v.Server == 3) {
    restoring();
    Log(VerbosityAlways, "users and roles will have to be updated with the authSchemaUpgrade command");
    return {};
  }
  if ((v.Dump == 5 || v.Dump == 3) && v.Server == 1) {
    return base::NewError("cannot restore users and roles dump file >= auth version 3 to a server of auth version 1");
  }
  return base::Errorf("invalid auth pair: dump=%v, server=%v", v.Dump, v.Server);
}

bool ShouldRestoreUsersAndRoles(const Settings& settings, const common::intents::Manager& manager) {
  return (settings.RestoreDBUsersAndRoles || settings.DB.empty() || settings.DB == "admin") &&
         (manager.Users() || manager.Roles());
}

base::Error UsersAndRoles::restoreAuthChecks(const IntentPtr& authVersion) {
  Log(VerbosityInfo, "comparing auth version of the dump directory and target server");
  auto dump = GetDumpAuthVersion(authVersion, settings_);
  if (!dump) return base::Errorf("error getting auth version from dump: %v", dump.error());
  versions_.Dump = *dump;

  auto session = server_.GetSession();
  if (!session) return base::Errorf("error getting auth version of server: %v", session.error());
  sessionRunner runner(**session);
  auto server = common::auth::GetAuthVersion(runner);
  if (!server) return base::Errorf("error getting auth version of server: %v", server.error());
  versions_.Server = *server;

  if (base::Error err = ValidateAuthVersions(versions_)) {
    return base::Errorf(
        "the users and roles collections in the dump have an incompatible auth version with "
        "target server: %v",
        err);
  }
  return {};
}

base::Error UsersAndRoles::RestoreUsersOrRoles(const IntentPtr& users, const IntentPtr& roles) {
  if (!users && !roles) return {};
  if (users && roles && users->DB != roles->DB) {
    return base::Errorf("can't restore users and roles to different databases, %v and %v", users->DB, roles->DB);
  }

  struct kind {
    IntentPtr intent;
    const char* type;
    const char* mergeParam;
    std::string tempCollection;
  };
  std::vector<kind> kinds;
  if (users) kinds.push_back({users, "users", "tempUsersCollection", settings_.tempUsersCol});
  if (roles) kinds.push_back({roles, "roles", "tempRolesCollection", settings_.tempRolesCol});

  auto sessionOr = EstablishSession(server_);
  if (!sessionOr) return sessionOr.error();
  Session& session = **sessionOr;

  // Each loaded temporary collection is dropped again on every way out, the
  // last loaded first.
  std::vector<std::string> loaded;
  base::ScopeGuard dropLoaded([this, &loaded] {
    for (auto it = loaded.rbegin(); it != loaded.rend(); ++it) dropTempCollection(server_, *it);
  });

  bson::D command{{"_mergeAuthzCollections", 1}};
  for (const kind& k : kinds) {
    common::intents::Intent& intent = *k.intent;
    if (base::Error err = intent.BSONFile->Open()) return err;
    auto closeFile = base::CloseOnExit::IgnoringErrors(
        *intent.BSONFile, "the file was only read: its documents were loaded or their error reported");

    // Emptiness is decided by the data itself: merging a temporary collection
    // that was never loaded would, with --drop, remove the target's users.
    auto head = peekFirstByte(*intent.BSONFile);
    if (!head) return base::Errorf("error restoring %v: %v", k.type, head.error());
    if (head->empty()) {
      Logf(VerbosityAlways, "%v file '%v' is empty; skipping %v restoration", k.type, intent.Location, k.type);
      continue;
    }

    Logf(VerbosityAlways, "restoring %v from %v", k.type, intent.Location);
    command.push_back({k.mergeParam, "admin." + k.tempCollection});

    common::intents::Intent temp;
    temp.DB = "admin";
    temp.C = k.tempCollection;
    auto exists = commands_.CollectionExists(temp);
    if (!exists) return exists.error();
    if (*exists) {
      Logf(VerbosityInfo, "dropping preexisting temporary collection admin.%v", k.tempCollection);
      if (base::Error err = session.DropCollection("admin", k.tempCollection)) {
        return base::Errorf("error dropping preexisting temporary collection %v: %v", k.tempCollection, err);
      }
    }

    Logf(VerbosityDetail, "restoring %v to temporary collection", k.type);
    auto data = std::make_shared<peekedFile>(intent.BSONFile, std::move(*head));
    if (base::Error err = load_(k.tempCollection, data)) return base::Errorf("error restoring %v: %v", k.type, err);
    loaded.push_back(k.tempCollection);
  }
  if (loaded.empty()) return {};

  command.push_back({"drop", settings_.Drop});
  bson::Value w = 0;
  if (const auto& safety = settings_.safety) {
    w = safety->wmode.empty() ? bson::Value(safety->w) : bson::Value(safety->wmode);
  }
  command.push_back({"writeConcern", bson::D{{"w", std::move(w)}}});
  const std::string& db = kinds.front().intent->DB;
  command.push_back({"db", db == "admin" ? std::string() : db});

  Log(VerbosityDetail, "merging users/roles from temp collections");
  auto reply = session.Run("admin", command);
  // The session turns a reply without ok: 1 into an error of its errmsg.
  if (!reply) return base::Errorf("error running merge command: %v", reply.error());
  return {};
}

}  // namespace zarvorestore
