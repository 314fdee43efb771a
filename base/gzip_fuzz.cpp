// The gzip reader over any bytes, read in short and in long reads: both
// give the same bytes and end the same way, and a stream the writer made
// from those bytes reads back to them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/gzip.h"
#include "base/io.h"

namespace {

// Everything the reader gives with reads of `chunk` bytes, and how it ended.
std::string ReadAllIn(std::string_view bytes, size_t chunk, std::string& end) {
  base::StringReader src{std::string(bytes)};
  base::GzipReader r(src);
  std::string out, buf(chunk, '\0');
  for (;;) {
    base::IoResult res = r.Read(std::span<char>(buf.data(), buf.size()));
    out.append(buf.data(), res.n);
    if (res.err) {
      end = res.err.Text();
      return out;
    }
    if (out.size() > (64u << 20)) std::abort();  // a bomb the fuzzer should not reach in its sizes
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string end_short, end_long;
  std::string small = ReadAllIn(in, 100, end_short);
  std::string large = ReadAllIn(in, 64 * 1024, end_long);  // the reader's direct path
  if (small != large || end_short != end_long) std::abort();

  base::StringWriter packed;
  {
    base::GzipWriter w(packed);
    if (w.Write(in).err || w.Close()) std::abort();
  }
  std::string end;
  if (ReadAllIn(packed.str(), 4096, end) != in) std::abort();
  return 0;
}
