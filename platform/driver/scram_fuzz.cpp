// The client side of SCRAM against any server messages: the server-first
// message (nonce, salt, iteration count) and the server-final one. Key
// derivation is a stub, so that the fuzzer spends its time in the parsing;
// the count it is asked for must lie within the client's bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/driver/scram.h"

namespace {

std::expected<std::string, base::Error> StubDerive(void*, std::string_view, std::string_view, int iterations) {
  if (iterations < driver::kScramMinIterations || iterations > driver::kScramMaxIterations) std::abort();
  return std::string(32, 'k');
}

}  // namespace

// Input: the server-first message, a newline, the server-final message.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  std::string_view first = in.substr(0, nl);
  std::string_view final_msg = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);

  driver::ScramClient client("user", "pencil", "rOprNGfwEbeRWgbNEkqO");
  auto answer = client.ClientFinal(first, StubDerive);
  base::Error verified = client.VerifyServerFinal(final_msg);
  // A signature is only ever accepted after a client-final message was made.
  if (!answer && !verified) std::abort();

  // Base64 of any bytes reads back to them.
  auto back = driver::Base64Decode(driver::Base64Encode(in));
  if (!back || *back != in) std::abort();
  base::IgnoreError(driver::Base64Decode(first), "fuzzing looks for crashes; this input may be refused");
  return 0;
}
