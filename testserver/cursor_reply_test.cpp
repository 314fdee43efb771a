// A cursor reply written from borrowed documents is byte for byte the reply
// document the server would otherwise encode.
#include "testserver/cursor_reply.h"

#include <gtest/gtest.h>

#include "testserver/bsonio.h"

namespace testserver {
namespace {

// Each case is encoded twice, once whole by Encode and once as joined pieces, and both the bytes
// and the returned length must agree.
TEST(CursorReply, PiecesMatchTheEncodedDocument) {
  std::vector<DocPtr> many;
  // 1234 documents give array keys "0" to "1233", so keys of one to four digits are covered, with
  // padding of 0 to 299 bytes.
  for (int i = 0; i < 1234; ++i) many.push_back(DocPtr::Own(Encode({{"_id", i}, {"pad", std::string(i % 300, 'p')}})));
  struct Case {
    const char* what;
    int64_t id;
    std::string ns;
    const char* batch_name;
    std::vector<DocPtr> docs;
  };
  const Case cases[] = {
      {"empty last batch", 0, "d.c", "nextBatch", {}},
      {"one document", 42, "d.$cmd.listCollections", "firstBatch", {DocPtr::Own(Encode({{"name", "c"}}))}},
      {"keys of several digits", -7, "a.b.c", "nextBatch", many},
      {"an empty namespace", int64_t{1} << 62, "", "firstBatch", {DocPtr::Own(Encode({}))}},
  };
  // One scratch string serves all the cases and starts with stale text, so a reply that kept old
  // bytes would fail the comparison.
  std::string scratch = "left over from an earlier reply";
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    bson::A array;
    for (const auto& d : k.docs) array.emplace_back(bson::RawDoc{std::string(*d)});
    std::string want =
        Encode({{"cursor", bson::D{{"id", k.id}, {"ns", k.ns}, {k.batch_name, std::move(array)}}}, {"ok", 1.0}});
    // The piece already present shows that AppendCursorReply appends to the vector. The joined
    // text therefore starts at index 1.
    std::vector<std::string_view> pieces{"before"};
    size_t n = AppendCursorReply(CursorBatch{k.id, k.ns, k.batch_name, k.docs}, scratch, pieces);
    ASSERT_EQ(pieces.front(), "before");
    std::string got;
    for (size_t i = 1; i < pieces.size(); ++i) got.append(pieces[i]);
    EXPECT_EQ(n, got.size());
    EXPECT_EQ(got, want);
  }
}

}  // namespace
}  // namespace testserver
