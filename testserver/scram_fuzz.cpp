// The stand-in server's side of SCRAM against any client messages: the
// client-first message and the client-final one (with its proof). A proof
// that verifies without the password's keys would be a fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "testserver/scram.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  std::string_view first = in.substr(0, nl);
  std::string_view final_msg = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);

  // Fixed credentials (derived once): the fuzzer cannot know the keys.
  static const testserver::ScramCredentials creds =
      testserver::DeriveScramCredentials("pencil", std::string(16, 's'), 4096);
  testserver::ScramConversation conv;
  conv.creds = creds;
  std::string client_nonce;
  auto user = testserver::ScramConversation::ParseClientFirst(first, conv.client_first_bare, client_nonce);
  if (!user) return 0;
  conv.user = *user;
  (void)conv.ServerFirst(client_nonce);
  // A server nonce the fuzzer can repeat (the real one is random), so that
  // the final message's proof is reached.
  conv.nonce = client_nonce + "srv";
  conv.server_first = "r=" + conv.nonce + ",s=" + testserver::Base64Encode(creds.salt) + ",i=4096";
  auto verdict = conv.ClientFinal(final_msg);
  if (verdict) std::abort();  // accepted a proof made without the password
  // Base64 of any bytes reads back to them.
  auto back = testserver::Base64Decode(testserver::Base64Encode(in));
  if (!back || *back != in) std::abort();
  return 0;
}
