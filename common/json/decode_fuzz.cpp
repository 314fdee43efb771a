// Feeds arbitrary bytes to the reader on both paths (a generic value and
// typed records) and checks what must hold for every input: nothing crashes
// or aborts, a text the scanner refuses gives its syntax error on every
// target, and a text it accepts never does.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/decode.h"

using namespace common::json;

namespace {

struct Index {
  bson::M Options;
  bson::D Key;
  static constexpr auto JSONFields() {
    return std::tuple{field("Options", &Index::Options), field("Key", &Index::Key)};
  }
};

struct Record {
  std::optional<bson::D> Options;
  std::vector<Index> Indexes;
  std::string Mode;
  int32_t W = 0;
  uint8_t Small = 0;
  double F = 0;
  bool B = false;
  Number N;
  std::map<std::string, bson::Value> Any;
  static constexpr auto JSONFields() {
    return std::tuple{field("options", &Record::Options),
                      field("indexes", &Record::Indexes),
                      field("mode", &Record::Mode),
                      field("w", &Record::W),
                      field("small", &Record::Small),
                      field("f", &Record::F),
                      field("b", &Record::B),
                      field("n", &Record::N),
                      field("any", &Record::Any)};
  }
};

void checkSyntax(const base::Error& valid, const base::Error& got) {
  bool gotSyntax = got.As<SyntaxError>() != nullptr;
  if (static_cast<bool>(valid) != gotSyntax) abort();
  if (valid && valid.Text() != got.Text()) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  scanner scan;
  base::Error valid = checkValid(text, scan);

  bson::Value any;
  checkSyntax(valid, Unmarshal(text, &any));
  bson::D ordered;
  checkSyntax(valid, Unmarshal(text, &ordered));
  Record rec;
  checkSyntax(valid, Unmarshal(text, &rec));
  std::vector<bson::Value> list;
  checkSyntax(valid, Unmarshal(text, &list));
  return 0;
}
