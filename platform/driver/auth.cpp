// Authentication conversations: SCRAM-SHA-256 and PLAIN.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "base/format.h"
#include "platform/driver/crypto.h"
#include "platform/driver/internal.h"
#include "platform/driver/scram.h"

namespace driver {
namespace {

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

const base::Error& ErrScram() {
  static const base::Error e = base::NewError("invalid SCRAM message from the server");
  return e;
}

// "=" and "," in user names are written as "=3D" and "=2C".
std::string SaslName(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '=') out += "=3D";
    else if (c == ',') out += "=2C";
    else out += c;
  }
  return out;
}

// The value of attribute key ("r", "s", "i", "v", "e") in a SCRAM message.
std::optional<std::string_view> Attr(std::string_view msg, char key) {
  size_t pos = 0;
  // Parts are cut at commas and the first match wins: in "r=ab,s=cd" the key 's' moves on to
  // position 5 and returns "cd". After the last part pos becomes size + 1, which ends the loop.
  while (pos <= msg.size()) {
    size_t end = msg.find(',', pos);
    if (end == std::string_view::npos) end = msg.size();
    std::string_view part = msg.substr(pos, end - pos);
    // Only the first "=" separates; later ones belong to the value, so base64 padding survives.
    // "s=" alone gives an empty value, not nullopt.
    if (part.size() >= 2 && part[0] == key && part[1] == '=') return part.substr(2);
    pos = end + 1;
  }
  return std::nullopt;
}

// The result keeps the length of a. ClientFinal passes two 32-byte SHA-256 results, so every byte
// is combined.
std::string Xor(std::string a, std::string_view b) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) a[i] = static_cast<char>(a[i] ^ b[i]);
  return a;
}

// Gathers every byte difference in diff instead of stopping at the first, so the time taken does
// not tell how many leading bytes agree. Only a length mismatch returns early.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Accepts the payload as binary or as text, and copies it so that it outlives the reply it came
// from.
std::optional<std::string> PayloadOf(const bson::RawView& doc) {
  auto e = doc.Lookup("payload");
  if (!e) return std::nullopt;
  if (auto b = e->AsBinary()) return std::string(b->data);
  if (auto s = e->AsString()) return std::string(*s);
  return std::nullopt;
}

bool Done(const bson::RawView& doc) {
  auto e = doc.Lookup("done");
  if (!e) return false;
  auto b = e->AsBool();
  return b && *b;
}

}  // namespace

std::string Base64Encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  auto u = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = u(i) << 16 | u(i + 1) << 8 | u(i + 2);
    for (int s = 18; s >= 0; s -= 6) out += kB64[(v >> s) & 63];
  }
  // Zeros fill the place of the missing bytes. "M" alone is 0x4D, so v is 0x4D0000, whose top two
  // six-bit groups are 19 and 16: "TQ==".
  if (size_t rest = data.size() - i) {
    uint32_t v = u(i) << 16 | (rest == 2 ? u(i + 1) << 8 : 0);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += rest == 2 ? kB64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::expected<std::string, base::Error> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::unexpected(ErrScram());
  std::string out;
  uint32_t v = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '=') {
      // Padding may stand only in the last two places, and in the first of these only when another
      // "=" follows.
      if (i + 2 < text.size() || (i + 1 < text.size() && text[i + 1] != '=')) return std::unexpected(ErrScram());
      break;
    }
    const char* p = std::strchr(kB64, c);
    // strchr also finds the terminator, so a NUL in the text would pass as index 64 without the
    // second test.
    if (!p || c == '\0') return std::unexpected(ErrScram());
    // bits counts the low bits of v not yet written out. For "TQ==", 19 and then 16 make 1232 with
    // 12 bits; 1232 >> 4 writes 77, which is "M", and the four bits left over are dropped.
    v = v << 6 | static_cast<uint32_t>(p - kB64);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((v >> bits) & 0xFF);
    }
  }
  return out;
}

ScramClient::ScramClient(std::string username, std::string password, std::string nonce)
    : username_(std::move(username)), password_(std::move(password)), nonce_(std::move(nonce)) {}

std::string ScramClient::ClientFirst() const { return "n,,n=" + SaslName(username_) + ",r=" + nonce_; }

// Answers the server's first message and stores the signature that VerifyServerFinal compares
// later. With a null derive the key is computed directly; otherwise ctx is handed to derive
// unchanged.
std::expected<std::string, base::Error> ScramClient::ClientFinal(std::string_view server_first, SaltedPasswordFn derive,
                                                                 void* ctx) {
  auto r = Attr(server_first, 'r');
  auto s = Attr(server_first, 's');
  auto i = Attr(server_first, 'i');
  // The server must extend the client's nonce, not merely repeat it; this ties its message to this
  // conversation.
  if (!r || !s || !i || !r->starts_with(nonce_) || r->size() == nonce_.size()) {
    return std::unexpected(ErrScram());
  }
  if (i->empty()) return std::unexpected(ErrScram());
  int64_t iterations = 0;
  for (char c : *i) {
    if (c < '0' || c > '9') return std::unexpected(ErrScram());
    // Digits beyond the maximum only keep it exceeded.
    iterations = std::min<int64_t>(iterations * 10 + (c - '0'), int64_t{kScramMaxIterations} + 1);
  }
  // Fewer rounds than the standard's minimum would make a captured exchange
  // cheap to attack; a genuine server never asks for that.
  if (iterations < kScramMinIterations) {
    return std::unexpected(
        base::Errorf("server asked for %d SCRAM iterations, below the minimum of %d", iterations, kScramMinIterations));
  }
  // Far more would let a server make every connection spend minutes deriving
  // the key.
  if (iterations > kScramMaxIterations) {
    return std::unexpected(base::Errorf("server asked for more than %d SCRAM iterations, the most this client accepts",
                                        kScramMaxIterations));
  }
  auto salt = Base64Decode(*s);
  if (!salt) return std::unexpected(salt.error());
  const int rounds = static_cast<int>(iterations);
  auto salted = derive ? derive(ctx, password_, *salt, rounds) : crypto::Pbkdf2Sha256(password_, *salt, rounds);
  if (!salted) return std::unexpected(salted.error());
  std::string without_proof = "c=biws,r=" + std::string(*r);
  // Both sides sign this text, so it has to match the exchanged bytes exactly: the first message
  // without its leading "n,,", the server's message untouched, and the final message without its
  // proof.
  std::string auth_message = ClientFirst().substr(3) + "," + std::string(server_first) + "," + without_proof;
  std::string client_key = crypto::HmacSha256(*salted, "Client Key");
  std::string stored_key = crypto::Sha256(client_key);
  // The proof masks client_key with a signature keyed by stored_key, so a server that holds
  // stored_key can unmask the client key, hash it and compare.
  std::string proof = Xor(client_key, crypto::HmacSha256(stored_key, auth_message));
  std::string server_key = crypto::HmacSha256(*salted, "Server Key");
  server_signature_ = crypto::HmacSha256(server_key, auth_message);
  return without_proof + ",p=" + Base64Encode(proof);
}

base::Error ScramClient::VerifyServerFinal(std::string_view server_final) const {
  if (auto e = Attr(server_final, 'e')) return base::Errorf("authentication failed: %s", *e);
  auto v = Attr(server_final, 'v');
  if (!v) return ErrScram();
  auto sig = Base64Decode(*v);
  // An empty stored signature means ClientFinal has not succeeded; without that test a bare "v="
  // would match it.
  if (!sig || server_signature_.empty() || !ConstantTimeEqual(*sig, server_signature_)) {
    return base::NewError("server signature did not verify: the server may not know the password");
  }
  return {};
}

namespace {

std::expected<std::string, base::Error> CachedDerive(void* ctx, std::string_view password, std::string_view salt,
                                                     int iterations) {
  auto* cluster = static_cast<Cluster*>(ctx);
  // The password is not part of the key, so one cluster's cache must serve a single credential.
  // The iteration count is all digits after the last colon, so a colon inside the binary salt
  // cannot make two different pairs share a key.
  std::string key = std::string(salt) + ":" + std::to_string(iterations);
  if (auto hit = cluster->CachedKey(key)) return *hit;
  auto salted = crypto::Pbkdf2Sha256(password, salt, iterations);
  if (salted) cluster->CacheKey(key, *salted);
  return salted;
}

}  // namespace

base::Error AuthScramSha256(Connection& c, Cluster& cluster, const Credential& cred) {
  auto raw = crypto::RandomBytes(24);
  if (!raw) return raw.error();
  // 24 bytes encode to 32 characters without padding, and the base64 alphabet has no comma that
  // could split the nonce attribute.
  ScramClient scram(cred.username, cred.password, Base64Encode(*raw));
  bson::D start{{"saslStart", 1},
                {"mechanism", "SCRAM-SHA-256"},
                {"payload", bson::Binary{0, scram.ClientFirst()}},
                {"autoAuthorize", 1}};
  auto reply = Command(c, cred.source, start);
  if (!reply) return reply.error();
  auto conv = reply->doc.Lookup("conversationId");
  auto payload = PayloadOf(reply->doc);
  if (!conv || !payload) return ErrScram();
  // Taken from the first reply before reply is reassigned below; each later round must send the
  // same id.
  bson::Value conversation = conv->ToValue();
  auto final_msg = scram.ClientFinal(*payload, CachedDerive, &cluster);
  if (!final_msg) return final_msg.error();
  bson::D next{{"saslContinue", 1}, {"conversationId", conversation}, {"payload", bson::Binary{0, *final_msg}}};
  reply = Command(c, cred.source, next);
  if (!reply) return reply.error();
  payload = PayloadOf(reply->doc);
  if (!payload) return ErrScram();
  // This comes before "done" is looked at, so a server that claims success without proving it
  // knows the key is refused.
  if (auto err = scram.VerifyServerFinal(*payload)) return err;
  // Some servers want one more empty round before they say done.
  for (int round = 0; !Done(reply->doc); ++round) {
    // Rounds 0 and 1 may each send one empty payload; a server still not done at round 2 is given
    // up, so the loop cannot run forever.
    if (round == 2) return ErrScram();
    bson::D more{{"saslContinue", 1}, {"conversationId", conversation}, {"payload", bson::Binary{0, ""}}};
    reply = Command(c, cred.source, more);
    if (!reply) return reply.error();
  }
  return {};
}

base::Error AuthPlain(Connection& c, const Credential& cred) {
  std::string payload;
  // PLAIN separates its fields with NUL bytes: an empty authorization identity, the user name,
  // then the password.
  payload.push_back('\0');
  payload += cred.username;
  payload.push_back('\0');
  payload += cred.password;
  bson::D start{
      {"saslStart", 1}, {"mechanism", "PLAIN"}, {"payload", bson::Binary{0, std::move(payload)}}, {"autoAuthorize", 1}};
  auto reply = Command(c, cred.source, start);
  if (!reply) return reply.error();
  if (!Done(reply->doc)) return base::NewError("PLAIN authentication did not complete");
  return {};
}

}  // namespace driver
