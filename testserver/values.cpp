/*
 * Orders, keys, searches and prints BSON values. Compare and AppendKey both start from KindRank:
 * values of different rank are settled by the rank alone, values of equal rank by a rule for that
 * rank, so a change to one of the two usually needs its counterpart in the other. The path
 * functions hand out pointers into the document they are given, which stay good only while that
 * document lives unchanged. Comparison, keys and shell text recurse through nested documents and
 * arrays and unwrap special forms at each level they reach.
 */
#include "testserver/values.h"

#include <cmath>
#include <cstring>

#include "base/format.h"
#include "testserver/bsonio.h"

namespace testserver {
namespace {

// Merges several lambdas into one callable for std::visit. The using line makes all their call
// operators compete in one overload resolution, and the template arguments are deduced from the
// braces, which needs C++20.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

// Needs only operator<, so it also serves ids and timestamps. Two operands of which neither is
// less count as equal, which is why CompareNumbers deals with NaN before it calls this.
int Sign(auto a, auto b) { return a < b ? -1 : (b < a ? 1 : 0); }

// Bytes compare as unsigned, so non-ASCII text sorts after ASCII. The result is narrowed to -1, 0
// or 1, as string_view::compare promises only a sign.
int CompareStrings(std::string_view a, std::string_view b) {
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Numbers compare through long double, which holds every int64 exactly on the
// platforms the server runs on. NaN sorts below every other number.
int CompareNumbers(const bson::Value& a, const bson::Value& b) {
  auto get = [](const bson::Value& v) -> long double {
    if (auto* i = v.Get<int32_t>()) return *i;
    if (auto* l = v.Get<int64_t>()) return static_cast<long double>(*l);
    if (auto* d = v.Get<double>()) return *d;
    return 0;  // Decimal128: not modelled numerically
  };
  long double x = get(a), y = get(b);
  bool xn = std::isnan(x), yn = std::isnan(y);
  // Two NaN are equal and one NaN is the lesser, which keeps the order total although < is false
  // for NaN both ways.
  if (xn || yn) return xn && yn ? 0 : (xn ? -1 : 1);
  return Sign(x, y);
}

// Returns a reference into v when it already holds a D, and otherwise converts into scratch. The
// caller owns scratch and must keep it alive, and use a separate one for each operand.
const bson::D& AsDoc(const bson::Value& v, bson::D& scratch) {
  if (auto* d = v.Get<bson::D>()) return *d;
  scratch = ToD(v);
  return scratch;
}

}  // namespace

bson::Value Plain(const bson::Value& v) {
  // Recurses because ToBSON may itself yield another extension or an M. Only the outermost value
  // is looked at here; callers that descend apply this again to what they find inside.
  if (auto* e = v.Get<std::shared_ptr<const bson::Extension>>()) return Plain((*e)->ToBSON());
  if (v.Is<bson::M>() || v.Is<bson::RawDoc>()) return ToD(v);
  return v;
}

// The gaps between the numbers carry no meaning, only their order does. Compare and AppendKey
// switch on these same numbers, so changing one here means changing the case labels there.
int KindRank(const bson::Value& v) {
  switch (v.kind()) {
    case bson::Kind::kMinKey: return -1;
    case bson::Kind::kUndefined: return 0;
    case bson::Kind::kNull: return 5;
    case bson::Kind::kDouble:
    case bson::Kind::kInt32:
    case bson::Kind::kInt64:
    case bson::Kind::kDecimal128: return 10;
    case bson::Kind::kString:
    case bson::Kind::kSymbol: return 15;
    case bson::Kind::kDocument: return 20;
    case bson::Kind::kArray: return 25;
    case bson::Kind::kBinary: return 30;
    case bson::Kind::kObjectId: return 35;
    case bson::Kind::kBool: return 40;
    case bson::Kind::kDateTime: return 45;
    case bson::Kind::kTimestamp: return 47;
    case bson::Kind::kRegex: return 50;
    case bson::Kind::kDBPointer: return 55;
    case bson::Kind::kJavaScript: return 60;
    case bson::Kind::kCodeWithScope: return 65;
    case bson::Kind::kMaxKey: return 127;
  }
  return 0;
}

int CompareDocs(const bson::D& a, const bson::D& b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    // The kind of a field outweighs its name: { b: 1 } sorts before { a: "x" }, since number 10 is
    // below string 15 and the names are not reached.
    if (int c = Sign(KindRank(a[i].value), KindRank(b[i].value))) return c;
    if (int c = CompareStrings(a[i].key, b[i].key)) return c;
    if (int c = Compare(a[i].value, b[i].value)) return c;
  }
  // With all shared positions equal the shorter document comes first, so { a: 1 } is before { a:
  // 1, b: 2 }. Field order matters: { a: 1, b: 2 } and { b: 2, a: 1 } differ.
  return Sign(a.size(), b.size());
}

int Compare(const bson::Value& a0, const bson::Value& b0) {
  if (a0.Is<std::shared_ptr<const bson::Extension>>() || b0.Is<std::shared_ptr<const bson::Extension>>()) {
    // Plain unwraps until no extension is left, so this recursion happens once. It has to come
    // before the ranking, which should see the kind inside.
    return Compare(Plain(a0), Plain(b0));
  }
  const bson::Value& a = a0;
  const bson::Value& b = b0;
  int ra = KindRank(a), rb = KindRank(b);
  if (ra != rb) return Sign(ra, rb);
  switch (ra) {
    case 10: return CompareNumbers(a, b);
    // A symbol and a string share this rank and compare by text alone, so equal text makes them
    // equal.
    case 15: {
      auto text = [](const bson::Value& v) -> std::string_view {
        if (auto* s = v.Get<std::string>()) return *s;
        return v.Get<bson::Symbol>()->value;
      };
      return CompareStrings(text(a), text(b));
    }
    case 20: {
      // The scratch documents live to the end of the case, because AsDoc may return references to
      // them.
      bson::D sa, sb;
      return CompareDocs(AsDoc(a, sa), AsDoc(b, sb));
    }
    case 25: {
      const auto& x = *a.Get<bson::A>();
      const auto& y = *b.Get<bson::A>();
      size_t n = std::min(x.size(), y.size());
      for (size_t i = 0; i < n; ++i) {
        // The first unequal element decides, whatever the lengths: [2] sorts after [1, 9]. Length
        // counts only when one array is a prefix of the other.
        if (int c = Compare(x[i], y[i])) return c;
      }
      return Sign(x.size(), y.size());
    }
    case 30: {
      const auto& x = *a.Get<bson::Binary>();
      const auto& y = *b.Get<bson::Binary>();
      // Length comes before content, so a one-byte "b" sorts before a two-byte "aa"; the subtype
      // is next and the bytes last.
      if (x.data.size() != y.data.size()) return Sign(x.data.size(), y.data.size());
      if (x.subtype != y.subtype) return Sign(x.subtype, y.subtype);
      return CompareStrings(x.data, y.data);
    }
    case 35: return Sign(*a.Get<bson::ObjectId>(), *b.Get<bson::ObjectId>());
    case 40: return Sign(*a.Get<bool>(), *b.Get<bool>());
    case 45: return Sign(a.Get<bson::DateTime>()->millis, b.Get<bson::DateTime>()->millis);
    case 47: return Sign(*a.Get<bson::Timestamp>(), *b.Get<bson::Timestamp>());
    case 50: {
      const auto& x = *a.Get<bson::Regex>();
      const auto& y = *b.Get<bson::Regex>();
      if (int c = CompareStrings(x.pattern, y.pattern)) return c;
      return CompareStrings(x.options, y.options);
    }
    case 55: {
      const auto& x = *a.Get<bson::DBPointer>();
      const auto& y = *b.Get<bson::DBPointer>();
      if (int c = CompareStrings(x.ns, y.ns)) return c;
      return Sign(x.id, y.id);
    }
    case 60: return CompareStrings(a.Get<bson::JavaScript>()->code, b.Get<bson::JavaScript>()->code);
    case 65: {
      const auto& x = *a.Get<bson::CodeWithScope>();
      const auto& y = *b.Get<bson::CodeWithScope>();
      if (int c = CompareStrings(x.code, y.code)) return c;
      // Both scopes are dereferenced unchecked, so a CodeWithScope must hold a scope by the time
      // it gets here.
      return CompareDocs(*x.scope, *y.scope);
    }
    default: return 0;  // MinKey, MaxKey, null, undefined: one value each
  }
}

namespace {

// Writes the low byte first and always eight bytes, so the key does not depend on the host's byte
// order: 258 becomes 2, 1 and six zeros.
void PutU64(std::string& out, uint64_t v) {
  char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<char>(v >> (8 * i));
  out.append(b, 8);
}
void PutText(std::string& out, std::string_view s) {
  // The length in front keeps neighbouring texts apart: "a" then "bc" and "ab" then "c" would
  // otherwise give the same bytes.
  PutU64(out, s.size());
  out.append(s);
}

// Builds the key as the rank byte followed by a body that is of fixed size or carries its own
// length or count. That makes each value's end unambiguous, so keys can be joined for nested
// values. The bytes serve equality only; they do not sort in Compare's order.
void AppendKey(std::string& out, const bson::Value& v0) {
  bson::Value plain;
  const bson::Value* vp = &v0;
  if (v0.Is<std::shared_ptr<const bson::Extension>>() || v0.Is<bson::M>() || v0.Is<bson::RawDoc>()) {
    // plain owns the converted value and vp points at it, which saves a copy for the values that
    // need no conversion.
    plain = Plain(v0);
    vp = &plain;
  }
  const bson::Value& v = *vp;
  int rank = KindRank(v);
  out.push_back(static_cast<char>(rank));
  switch (rank) {
    case 10: {
      // Integral values (of any width) by their integer, others by their double.
      if (auto* i = v.Get<int32_t>()) {
        out.push_back('i');
        // Widened with its sign first, so -1 gives eight 0xFF bytes from either integer width.
        PutU64(out, static_cast<uint64_t>(static_cast<int64_t>(*i)));
      } else if (auto* l = v.Get<int64_t>()) {
        out.push_back('i');
        PutU64(out, static_cast<uint64_t>(*l));
      } else if (auto* d = v.Get<double>()) {
        double x = *d;
        // -2^63 fits an int64 and 2^63 does not, hence >= below and < above; a cast from outside
        // the range would be undefined. 7.0 gets the tag 'i' and 7, the same key as an integer 7,
        // while 7.5 takes the 'd' branch. A double beyond the range equals no int64, so its other
        // tag separates no equal values.
        if (std::isfinite(x) && x == std::trunc(x) && x >= -9.2233720368547758e18 && x < 9.2233720368547758e18) {
          out.push_back('i');
          PutU64(out, static_cast<uint64_t>(static_cast<int64_t>(x)));
        } else {
          out.push_back('d');
          // NaN has many bit patterns; one is chosen for all, since CompareNumbers holds any two
          // NaN equal.
          if (std::isnan(x)) x = std::numeric_limits<double>::quiet_NaN();
          if (x == 0) x = 0;  // -0 equals 0
          uint64_t bits;
          std::memcpy(&bits, &x, 8);
          PutU64(out, bits);
        }
      } else if (auto* dec = v.Get<bson::Decimal128>()) {
        out.push_back('x');
        PutU64(out, dec->low);
        PutU64(out, dec->high);
      }
      break;
    }
    case 15:
      if (auto* s = v.Get<std::string>()) PutText(out, *s);
      else PutText(out, v.Get<bson::Symbol>()->value);
      break;
    case 20: {
      const auto& d = *v.Get<bson::D>();
      // The field count marks where a nested document ends, so a field after it cannot be taken
      // for one of its own.
      PutU64(out, d.size());
      for (const auto& e : d) {
        PutText(out, e.key);
        AppendKey(out, e.value);
      }
      break;
    }
    case 25: {
      const auto& a = *v.Get<bson::A>();
      PutU64(out, a.size());
      for (const auto& e : a) AppendKey(out, e);
      break;
    }
    case 30: {
      const auto& b = *v.Get<bson::Binary>();
      out.push_back(static_cast<char>(b.subtype));
      PutText(out, b.data);
      break;
    }
    case 35: {
      const auto& o = *v.Get<bson::ObjectId>();
      out.append(reinterpret_cast<const char*>(o.bytes.data()), o.bytes.size());
      break;
    }
    case 40: out.push_back(*v.Get<bool>() ? 1 : 0); break;
    case 45: PutU64(out, static_cast<uint64_t>(v.Get<bson::DateTime>()->millis)); break;
    case 47: PutU64(out, v.Get<bson::Timestamp>()->Packed()); break;
    case 50:
      PutText(out, v.Get<bson::Regex>()->pattern);
      PutText(out, v.Get<bson::Regex>()->options);
      break;
    case 55: {
      const auto& p = *v.Get<bson::DBPointer>();
      PutText(out, p.ns);
      out.append(reinterpret_cast<const char*>(p.id.bytes.data()), p.id.bytes.size());
      break;
    }
    case 60: PutText(out, v.Get<bson::JavaScript>()->code); break;
    case 65: {
      const auto& c = *v.Get<bson::CodeWithScope>();
      PutText(out, c.code);
      // Goes back through AppendKey as a document, so numbers in the scope match across widths
      // just as they do elsewhere.
      AppendKey(out, bson::Value(*c.scope));
      break;
    }
    default: break;
  }
}

}  // namespace

std::string EqualityKey(const bson::Value& v) {
  std::string out;
  AppendKey(out, v);
  return out;
}

// Decimal128 is left out, in line with AsDouble and AsInt64, which return nullopt for it.
bool IsNumber(const bson::Value& v) { return v.Is<int32_t>() || v.Is<int64_t>() || v.Is<double>(); }

std::optional<double> AsDouble(const bson::Value& v) {
  if (auto* i = v.Get<int32_t>()) return *i;
  // Integers beyond 2^53 may round: 9007199254740993 becomes 9007199254740992.
  if (auto* l = v.Get<int64_t>()) return static_cast<double>(*l);
  if (auto* d = v.Get<double>()) return *d;
  return std::nullopt;
}

std::optional<int64_t> AsInt64(const bson::Value& v) {
  if (auto* i = v.Get<int32_t>()) return *i;
  if (auto* l = v.Get<int64_t>()) return *l;
  if (auto* d = v.Get<double>()) {
    if (std::isfinite(*d) && *d > -9.2233720368547758e18 && *d < 9.2233720368547758e18) {
      // Drops the fraction towards zero, 7.9 to 7 and -7.9 to -7. NaN, the infinities and values
      // beyond int64 are turned away above, because casting them is undefined.
      return static_cast<int64_t>(*d);
    }
  }
  return std::nullopt;
}

bool Truthy(const bson::Value& v) {
  if (v.Is<bson::Null>() || v.Is<bson::Undefined>()) return false;
  if (auto* b = v.Get<bool>()) return *b;
  // NaN is unequal to 0 and so counts as true. Kinds without a numeric value here fall through to
  // true, among them empty strings, empty arrays and Decimal128.
  if (auto d = AsDouble(v)) return *d != 0;
  return true;
}

namespace {

void Collect(const bson::Value& v, std::string_view rest, std::vector<const bson::Value*>& out);

// Handles one step of the path and passes the remainder to Collect, which calls back here for each
// document it meets. A missing name adds nothing to out.
void CollectDoc(const bson::D& doc, std::string_view path, std::vector<const bson::Value*>& out) {
  size_t dot = path.find('.');
  std::string_view head = path.substr(0, dot);
  std::string_view rest = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
  bool last = dot == std::string_view::npos;
  for (const auto& e : doc) {
    if (e.key != head) continue;
    if (last) {
      out.push_back(&e.value);
      if (auto* a = e.value.Get<bson::A>()) {
        for (const auto& x : *a) out.push_back(&x);
      }
    } else {
      Collect(e.value, rest, out);
    }
    return;  // the first element of a name counts, as in lookups
  }
}

// Continues a path below a value. Anything but a D or an A ends the search silently, so "a.b.c"
// finds nothing when b is a number.
void Collect(const bson::Value& v, std::string_view rest, std::vector<const bson::Value*>& out) {
  if (auto* d = v.Get<bson::D>()) {
    CollectDoc(*d, rest, out);
  } else if (auto* a = v.Get<bson::A>()) {
    size_t dot = rest.find('.');
    std::string_view head = rest.substr(0, dot);
    bool numeric = !head.empty() && head.find_first_not_of("0123456789") == std::string_view::npos;
    // A step of digits is read both as an index and, in the loop below, as a field name. For {
    // list: [ { 0: 5 } ] } the path "list.0" gives the document at index 0 and then the 5 inside
    // it.
    if (numeric) {
      size_t idx = std::stoul(std::string(head));
      if (idx < a->size()) {
        if (dot == std::string_view::npos) {
          out.push_back(&(*a)[idx]);
        } else {
          Collect((*a)[idx], rest.substr(dot + 1), out);
        }
      }
    }
    for (const auto& x : *a) {
      // Only documents that are direct elements are searched; an array inside the array is entered
      // through a numeric step alone.
      if (x.Is<bson::D>()) CollectDoc(*x.Get<bson::D>(), rest, out);
    }
  }
}

}  // namespace

void ValuesAtPath(const bson::D& doc, std::string_view path, std::vector<const bson::Value*>& out) {
  CollectDoc(doc, path, out);
}

const bson::Value* ValueAtPath(const bson::D& doc, std::string_view path) {
  const bson::D* cur = &doc;
  while (true) {
    size_t dot = path.find('.');
    const bson::Value* v = bson::Lookup(*cur, path.substr(0, dot));
    if (!v || dot == std::string_view::npos) return v;
    // Null for an array or a scalar in mid-path, which ends the lookup even if the next step is a
    // number.
    cur = v->Get<bson::D>();
    if (!cur) return nullptr;
    path = path.substr(dot + 1);
  }
}

namespace {

void AppendShell(std::string& out, const bson::Value& v0);

void AppendShellDoc(std::string& out, const bson::D& d) {
  if (d.empty()) {
    out += "{}";
    return;
  }
  out += "{ ";
  bool first = true;
  for (const auto& e : d) {
    if (!first) out += ", ";
    first = false;
    out += e.key;
    out += ": ";
    AppendShell(out, e.value);
  }
  out += " }";
}

// Escapes just the quote and the backslash; control characters such as a newline go out unchanged.
void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
}

std::string Hex(std::string_view bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: a byte above 0x7F in a signed char would shift to a negative index
  // into digits.
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

void AppendShell(std::string& out, const bson::Value& v0) {
  // Converted at each level of the recursion, so extensions nested in arrays and documents are
  // printed in their plain form too.
  bson::Value v = Plain(v0);
  std::visit(
      Overload{
          [&](const bson::Null&) { out += "null"; },
          [&](const bson::Undefined&) { out += "undefined"; },
          [&](const bson::MinKey&) { out += "MinKey"; },
          [&](const bson::MaxKey&) { out += "MaxKey"; },
          [&](double d) {
            // Doubles keep a fraction so they read apart from integers.
            std::string t = base::FormatFloatShortest(d);
            if (t.find_first_of(".eIN") == std::string::npos) t += ".0";
            out += t;
          },
          [&](int32_t i) { out += std::to_string(i); },
          [&](int64_t i) { out += std::to_string(i); },
          [&](bool b) { out += b ? "true" : "false"; },
          [&](const std::string& s) { AppendQuoted(out, s); },
          [&](const bson::Symbol& s) { AppendQuoted(out, s.value); },
          [&](const bson::D& d) { AppendShellDoc(out, d); },
          [&](const bson::A& a) {
            if (a.empty()) {
              out += "[]";
              return;
            }
            out += "[ ";
            for (size_t i = 0; i < a.size(); ++i) {
              if (i) out += ", ";
              AppendShell(out, a[i]);
            }
            out += " ]";
          },
          [&](const bson::Binary& b) { out += "BinData(" + std::to_string(b.subtype) + ", " + Hex(b.data) + ")"; },
          [&](const bson::ObjectId& o) { out += "ObjectId('" + o.Hex() + "')"; },
          [&](const bson::DateTime& d) { out += "new Date(" + std::to_string(d.millis) + ")"; },
          [&](const bson::Regex& r) { out += "/" + r.pattern + "/" + r.options; },
          [&](const bson::DBPointer& p) { out += "DBRef('" + p.ns + "', '" + p.id.Hex() + "')"; },
          [&](const bson::JavaScript& j) { out += j.code; },
          [&](const bson::CodeWithScope& c) {
            out += "CodeWScope( " + c.code + ", ";
            AppendShellDoc(out, *c.scope);
            out += ")";
          },
          [&](const bson::Timestamp& t) {
            out += "Timestamp(" + std::to_string(t.t) + ", " + std::to_string(t.i) + ")";
          },
          [&](const bson::Decimal128&) { out += "NumberDecimal(?)"; },
          [&](const auto&) { out += "?"; },
      },
      v.variant());
}

}  // namespace

std::string ShellText(const bson::Value& v) {
  std::string out;
  AppendShell(out, v);
  return out;
}

std::string ShellText(const bson::D& d) {
  std::string out;
  AppendShellDoc(out, d);
  return out;
}

}  // namespace testserver
