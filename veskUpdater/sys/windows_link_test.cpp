/*
 * Checks MakeWindowsLink against a scripted fake, so no real link is made. Each table row gives
 * the folders that exist, the codes that successive requests return, and the exact calls and error
 * text expected. Every row gets a fresh FakeSystem, so neither recorded calls nor the place in the
 * script carries over.
 */
#include "veskUpdater/sys/windows_link.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace vesk::sys {
namespace {

// A system that holds a set of folders, answers each CreateSymbolicLink
// with the next code of a script (0 once the script is used up) and records
// every call.
class FakeSystem : public WindowsLinkSystem {
 public:
  struct Call {
    std::string link, target;
    uint32_t flags;
    // Lets EXPECT_EQ compare whole call lists, so the number, order and flags of the requests all
    // count.
    bool operator==(const Call&) const = default;
  };

  FakeSystem(std::set<std::string> folders, std::vector<uint32_t> codes)
      : folders_(std::move(folders)), codes_(std::move(codes)) {}

  uint32_t CreateSymbolicLink(const std::string& link, const std::string& target, uint32_t flags) override {
    calls.push_back({link, target, flags});
    // calls already holds this request, so the first one reads codes_[0]. With a script of one
    // code, the second request gets 0.
    return calls.size() <= codes_.size() ? codes_[calls.size() - 1] : 0;
  }
  // Compares exact strings, so a folder is found only when the path was joined and shortened as
  // expected: "C:\inst\a\..\lib" would not match "C:\inst\lib".
  bool IsFolder(const std::string& path) override { return folders_.contains(path); }
  std::string Message(uint32_t code) override { return "system error " + std::to_string(code); }

  std::vector<Call> calls;

 private:
  std::set<std::string> folders_;
  std::vector<uint32_t> codes_;
};

constexpr uint32_t kDir = kSymbolicLinkFlagDirectory;
constexpr uint32_t kUnpriv = kSymbolicLinkAllowUnprivilegedCreate;
// Differs from kErrorInvalidParameter, so the row using both can tell which request's error was
// reported.
constexpr uint32_t kPrivilegeNotHeld = 1314;

TEST(WindowsLink, FlagsSeparatorsAndFallback) {
  struct Case {
    const char* name;
    std::string target, link;
    std::set<std::string> folders;
    std::vector<uint32_t> codes;
    std::vector<FakeSystem::Call> want_calls;
    // Holds the target as the caller passed it, so '/' stays here while want_calls has '\'.
    std::string want_error;  // "" for success
  };
  const Case cases[] = {
      {"a file link, '/' written as '\\'",
       "sub/t.txt",
       "C:\\inst\\l",
       {},
       {},
       {{"C:\\inst\\l", "sub\\t.txt", kUnpriv}},
       ""},
      {"a folder link: the target is taken relative to the link's folder",
       "../lib",
       "C:\\inst\\a\\l",
       {"C:\\inst\\lib"},
       {},
       {{"C:\\inst\\a\\l", "..\\lib", kDir | kUnpriv}},
       ""},
      {"a name that is a folder elsewhere but not beside the link makes a file link",
       "lib",
       "C:\\inst\\a\\l",
       {"C:\\inst\\lib", "lib"},
       {},
       {{"C:\\inst\\a\\l", "lib", kUnpriv}},
       ""},
      {"an absolute target is looked at as it is",
       "C:/data",
       "C:\\inst\\l",
       {"C:\\data"},
       {},
       {{"C:\\inst\\l", "C:\\data", kDir | kUnpriv}},
       ""},
      {"a system that refuses the unprivileged flag is asked again plainly",
       "t",
       "inst\\l",
       {"inst\\t"},
       {kErrorInvalidParameter, 0},
       {{"inst\\l", "t", kDir | kUnpriv}, {"inst\\l", "t", kDir}},
       ""},
      {"the plain request's error is the one reported",
       "t",
       "inst\\l",
       {},
       {kErrorInvalidParameter, kPrivilegeNotHeld},
       {{"inst\\l", "t", kUnpriv}, {"inst\\l", "t", 0}},
       "symlink t inst\\l: system error 1314"},
      {"any other error is reported without a second request",
       "a/t",
       "inst\\l",
       {},
       {183},
       {{"inst\\l", "a\\t", kUnpriv}},
       "symlink a/t inst\\l: system error 183"},
  };
  for (const Case& c : cases) {
    // Adds the row's name to any failure, since all rows share the same two checks.
    SCOPED_TRACE(c.name);
    FakeSystem system(c.folders, c.codes);
    base::Error err = MakeWindowsLink(c.target, c.link, system);
    EXPECT_EQ(system.calls, c.want_calls);
    EXPECT_EQ(err ? err.Text() : "", c.want_error);
  }
}

}  // namespace
}  // namespace vesk::sys
