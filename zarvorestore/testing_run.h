// Helpers of the restore's unit tests: temporary dump directories, BSON files,
// a parsed command line over an in-memory server, and a captured log.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "base/gzip.h"
#include "common/log/log.h"
#include "common/options/options.h"
#include "platform/bson/codec.h"
#include "zarvorestore/options.h"
#include "zarvorestore/restore.h"
#include "zarvorestore/settings.h"
#include "zarvorestore/testing_server.h"

namespace zarvorestore::testing {

namespace fs = std::filesystem;

// A directory removed again at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = fs::temp_directory_path() / ("zarvorestore_test_" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // rel is written with '/'; the path comes back with the system's separators,
  // as the restore itself names files.
  std::string Path(const std::string& rel = "") const {
    return rel.empty() ? path_.string() : (path_ / rel).make_preferred().string();
  }
  // Writes a file (creating its directories) and returns its path.
  std::string Write(const std::string& rel, const std::string& bytes) const {
    fs::path p = (path_ / rel).make_preferred();
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
  void Mkdir(const std::string& rel) const { fs::create_directories(path_ / rel); }

 private:
  fs::path path_;
};

inline common::intents::Intent NewIntent(std::string db, std::string c) {
  common::intents::Intent intent;
  intent.DB = std::move(db);
  intent.C = std::move(c);
  return intent;
}

inline WriteSafety Safety(int w, std::string mode = "") {
  WriteSafety s;
  s.w = w;
  s.wmode = std::move(mode);
  return s;
}

inline bool StringSliceHas(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

inline std::string BSONBytes(const std::vector<bson::D>& docs) {
  std::string out;
  for (const auto& d : docs) out += *bson::Marshal(d);
  return out;
}

inline std::string Gzip(const std::string& bytes) {
  base::StringWriter sink;
  base::GzipWriter gz(sink);
  base::IoResult written = gz.Write(bytes);
  EXPECT_FALSE(written.err) << "gzip: " << written.err.Text();
  // Close writes the trailer: a failure would leave a cut stream.
  base::Error closed = gz.Close();
  EXPECT_FALSE(closed) << "gzip trailer: " << closed.Text();
  return sink.str();
}

// Documents {_id: first..first+n-1, x: "..."}.
inline std::vector<bson::D> Docs(int n, int first = 0) {
  std::vector<bson::D> docs;
  for (int i = 0; i < n; ++i) docs.push_back({{"_id", first + i}, {"x", std::string(10, 'a')}});
  return docs;
}

// Captures the global logger's lines at the given verbosity.
class LogCapture {
 public:
  explicit LogCapture(int level = 3) : level_(level) {
    common::log::Global().SetWriter(&sink_);
    common::log::Global().SetVerbosity(&level_);
  }
  ~LogCapture() {
    common::log::Global().SetWriter(&base::Stderr());
    common::log::Global().SetVerbosity(nullptr);
  }
  std::string Text() { return sink_.Text(); }
  bool Has(const std::string& text) { return Text().find(text) != std::string::npos; }

 private:
  struct level : common::log::VerbosityLevel {
    explicit level(int l) : l(l) {}
    int l;
    bool IsQuiet() const override { return false; }
    int Level() const override { return l; }
  };
  struct sink : base::Writer {
    std::mutex mu;
    std::string text;
    base::IoResult Write(std::string_view data) override {
      std::lock_guard lock(mu);
      text.append(data);
      return {data.size(), {}};
    }
    std::string Text() {
      std::lock_guard lock(mu);
      return text;
    }
  };
  level level_;
  sink sink_;
};

// A parsed command line over an in-memory server, and the run over both.
// server is the given one, or a fresh FakeServer; the run talks to it, or to
// `via` (which wraps it) when given. env is the run's standard input and
// interrupt hook.
struct TestRun {
  std::unique_ptr<common::options::ToolOptions> opts;
  InputOptions input;
  OutputOptions output;
  std::shared_ptr<FakeServer> server;
  base::Error parseError;
  std::vector<std::string> positional;
  ZarvoRestore restore;

  explicit TestRun(std::vector<std::string> args, std::shared_ptr<FakeServer> with = nullptr, RunEnvironment env = {},
                   Server* via = nullptr)
      : opts(common::options::New("zarvorestore", kUsage, {.Auth = true, .Connection = true, .Namespace = true})),
        server(with ? std::move(with) : std::make_shared<FakeServer>()),
        positional(parse(args)),
        restore(*opts, input, output, via ? *via : *server, target(), std::move(env)) {}

  // The settings the option checks make of this command line, reading
  // standard input from in (null: the process's); with Checked the test
  // fails when the checks do.
  std::expected<Settings, base::Error> Check(base::Reader* in = nullptr) {
    return ParseAndValidateOptions(*opts, input, output, target(), *server, in);
  }
  Settings Checked(base::Reader* in = nullptr) {
    auto s = Check(in);
    if (!s) {
      ADD_FAILURE() << "option checks: " << s.error().Text();
      return {};
    }
    return *s;
  }

 private:
  std::vector<std::string> parse(std::vector<std::string>& args) {
    opts->AddOptions(input);
    opts->AddOptions(output);
    auto parsed = opts->Parse(std::span<const std::string>(args));
    if (!parsed) {
      parseError = parsed.error();
      ADD_FAILURE() << "command line: " << parseError.Text();
      return {};
    }
    return *parsed;
  }
  std::string target() const {
    auto t = getTargetDirFromArgs(positional, input.Directory);
    return t ? *t : std::string();
  }
};

}  // namespace zarvorestore::testing
