/*
 * Turns a filter document into a tree of predicates, tests documents against it, and orders
 * documents by a list of sort keys. Matcher::Parse gives the filter to ParseDoc, which passes
 * field conditions to ParseField and logical operators to ParseList, whose entries go through
 * ParseDoc again. Malformed filters are refused at that stage with code 2, so Eval can walk the
 * finished tree without an error path. Sorting works apart from the tree: ParseSort checks the
 * keys once, and CompareForSort then applies them to pairs of documents.
 */
#include "testserver/matcher.h"

#include "testserver/bsonio.h"
#include "testserver/values.h"

namespace testserver {

// The operator decides which fields count: kAnd, kOr and kNor use only children, and the others
// use path with arg, set or exists.
struct Matcher::Node {
  enum class Op { kAnd, kOr, kNor, kEq, kNe, kGt, kGte, kLt, kLte, kIn, kNin, kExists } op;
  std::string path;
  bson::Value arg;               // comparison operand
  std::vector<bson::Value> set;  // $in / $nin
  bool exists = true;
  std::vector<std::shared_ptr<const Node>> children;
};

namespace {

using Node = Matcher::Node;

CommandError BadValue(std::string msg) { return CommandError{2, std::move(msg), "BadValue"}; }

// Only the first key decides. {$gt: 1, x: 2} is taken as operators, and ParseField then refuses x,
// while {x: 2, $gt: 1} and the empty document are plain values to compare whole.
bool IsOperatorDoc(const bson::Value& v) {
  const bson::D* d = v.Get<bson::D>();
  return d && !d->empty() && !d->front().key.empty() && d->front().key[0] == '$';
}

// Declared ahead because ParseList and ParseDoc call each other for nested filters.
std::expected<std::shared_ptr<const Node>, CommandError> ParseDoc(const bson::D& filter);

std::expected<std::shared_ptr<const Node>, CommandError> ParseList(Node::Op op, const std::string& name,
                                                                   const bson::Value& v) {
  const bson::A* list = v.Get<bson::A>();
  if (!list) return std::unexpected(BadValue(name + " must be an array"));
  if (list->empty()) return std::unexpected(BadValue("$and/$or/$nor must be a nonempty array"));
  auto node = std::make_shared<Node>();
  node->op = op;
  for (const auto& x : *list) {
    // Checked before ToD, so that a scalar in the list gives an error instead of being converted.
    if (!x.Is<bson::D>() && !x.Is<bson::M>() && !x.Is<bson::RawDoc>()) {
      return std::unexpected(BadValue("$or/$and/$nor entries need to be full objects"));
    }
    auto child = ParseDoc(ToD(x));
    if (!child) return std::unexpected(child.error());
    node->children.push_back(*child);
  }
  return node;
}

// {a: 5} becomes one kEq node; {a: {$gt: 1, $lt: 5}} becomes a kAnd of two nodes, both on path a.
// Each node looks at the path's values by itself, so where a path gives both 0 and 9, the 9 meets
// $gt, the 0 meets $lt, and the pair matches.
std::expected<std::shared_ptr<const Node>, CommandError> ParseField(const std::string& path, const bson::Value& v0) {
  // Has to come first, because IsOperatorDoc recognizes only a bson::D.
  bson::Value v = Plain(v0);
  if (!IsOperatorDoc(v)) {
    auto n = std::make_shared<Node>();
    n->op = Node::Op::kEq;
    n->path = path;
    n->arg = std::move(v);
    return n;
  }
  auto all = std::make_shared<Node>();
  all->op = Node::Op::kAnd;
  for (const auto& e : *v.Get<bson::D>()) {
    auto n = std::make_shared<Node>();
    n->path = path;
    n->arg = Plain(e.value);
    static const std::pair<const char*, Node::Op> kOps[] = {
        {"$eq", Node::Op::kEq},   {"$ne", Node::Op::kNe},   {"$gt", Node::Op::kGt},
        {"$gte", Node::Op::kGte}, {"$lt", Node::Op::kLt},   {"$lte", Node::Op::kLte},
        {"$in", Node::Op::kIn},   {"$nin", Node::Op::kNin}, {"$exists", Node::Op::kExists},
    };
    bool known = false;
    for (const auto& [name, op] : kOps) {
      if (e.key == name) {
        n->op = op;
        known = true;
      }
    }
    if (!known) return std::unexpected(BadValue("unknown operator: " + e.key));
    if (n->op == Node::Op::kIn || n->op == Node::Op::kNin) {
      const bson::A* list = n->arg.Get<bson::A>();
      if (!list) return std::unexpected(BadValue(e.key + " needs an array"));
      for (const auto& x : *list) n->set.push_back(Plain(x));
    }
    // Goes by truthiness, so a number can stand for the boolean.
    if (n->op == Node::Op::kExists) n->exists = Truthy(n->arg);
    all->children.push_back(std::move(n));
  }
  return all;
}

std::expected<std::shared_ptr<const Node>, CommandError> ParseDoc(const bson::D& filter) {
  auto all = std::make_shared<Node>();
  all->op = Node::Op::kAnd;
  for (const auto& e : filter) {
    // Starts out as a null pointer. Each branch either assigns it, returns or skips to the next
    // key, so no null child gets into the tree.
    std::expected<std::shared_ptr<const Node>, CommandError> child;
    if (e.key == "$and") {
      child = ParseList(Node::Op::kAnd, e.key, e.value);
    } else if (e.key == "$or") {
      child = ParseList(Node::Op::kOr, e.key, e.value);
    } else if (e.key == "$nor") {
      child = ParseList(Node::Op::kNor, e.key, e.value);
    } else if (!e.key.empty() && e.key[0] == '$') {
      // Query modifiers that travel inside legacy filters are not predicates.
      if (e.key == "$comment") continue;
      return std::unexpected(BadValue("unknown top level operator: " + e.key));
    } else {
      child = ParseField(e.key, e.value);
    }
    if (!child) return std::unexpected(child.error());
    all->children.push_back(*child);
  }
  // An empty nested filter gives a kAnd without children, which Eval finds true for every
  // document.
  return std::shared_ptr<const Node>(all);
}

// Values of different kinds are unequal whatever Compare would say of them.
bool Equal(const bson::Value& a, const bson::Value& b) { return KindRank(a) == KindRank(b) && Compare(a, b) == 0; }

// Whether any value at the node's path satisfies pred; a missing field is seen
// as null for equality, as the server does.
template <class P>
bool AnyAt(const Node& n, const bson::D& doc, P pred, bool null_for_missing) {
  std::vector<const bson::Value*> vals;
  ValuesAtPath(doc, n.path, vals);
  // No value at the path means that the field is missing. The caller chooses whether that fails
  // outright or is tested as null.
  if (vals.empty()) {
    if (!null_for_missing) return false;
    static const bson::Value kNull;
    return pred(kNull);
  }
  for (const bson::Value* v : vals) {
    if (pred(*v)) return true;
  }
  return false;
}

bool Eval(const Node& n, const bson::D& doc) {
  switch (n.op) {
    case Node::Op::kAnd:
      for (const auto& c : n.children) {
        if (!Eval(*c, doc)) return false;
      }
      return true;
    case Node::Op::kOr:
      for (const auto& c : n.children) {
        if (Eval(*c, doc)) return true;
      }
      return false;
    case Node::Op::kNor:
      for (const auto& c : n.children) {
        if (Eval(*c, doc)) return false;
      }
      return true;
    case Node::Op::kEq: return AnyAt(n, doc, [&](const bson::Value& v) { return Equal(v, n.arg); }, true);
    // Negates the search as a whole, so no value at the path may equal the operand: with values 1
    // and 2, {$ne: 1} is false. A missing field counts as null, which makes {$ne: 1} true and
    // {$ne: null} false.
    case Node::Op::kNe: return !AnyAt(n, doc, [&](const bson::Value& v) { return Equal(v, n.arg); }, true);
    case Node::Op::kGt:
    case Node::Op::kGte:
    case Node::Op::kLt:
    case Node::Op::kLte: {
      auto pred = [&](const bson::Value& v) {
        // Ranges hold only within one kind, so a string is neither above nor below a number.
        if (KindRank(v) != KindRank(n.arg)) return false;
        int c = Compare(v, n.arg);
        switch (n.op) {
          case Node::Op::kGt: return c > 0;
          case Node::Op::kGte: return c >= 0;
          case Node::Op::kLt: return c < 0;
          default: return c <= 0;
        }
      };
      // {a: {$gte: null}} and {a: {$lte: null}} also match a document without a, since null equals
      // null. The strict forms can't, as null is not greater or less than itself.
      bool null_arg = n.arg.Is<bson::Null>() && (n.op == Node::Op::kGte || n.op == Node::Op::kLte);
      return AnyAt(n, doc, pred, null_arg);
    }
    case Node::Op::kIn:
    case Node::Op::kNin: {
      auto pred = [&](const bson::Value& v) {
        for (const auto& x : n.set) {
          if (Equal(v, x)) return true;
        }
        return false;
      };
      // {$in: [null]} thus matches a missing field. With an empty list nothing is found, so $in
      // matches no document and $nin matches every one.
      bool any = AnyAt(n, doc, pred, true);
      return n.op == Node::Op::kIn ? any : !any;
    }
    case Node::Op::kExists: {
      std::vector<const bson::Value*> vals;
      ValuesAtPath(doc, n.path, vals);
      // True when presence agrees with the request: a missing field with exists false gives true
      // != false, and a present one with exists true gives false != true.
      return vals.empty() != n.exists;
    }
  }
  return false;
}

}  // namespace

std::expected<Matcher, CommandError> Matcher::Parse(const bson::D& filter) {
  Matcher m;
  // The root stays null here, and Matches takes a null root as a match for every document.
  if (filter.empty()) return m;
  auto root = ParseDoc(filter);
  if (!root) return std::unexpected(root.error());
  m.root_ = *root;
  return m;
}

bool Matcher::Matches(const bson::D& doc) const { return !root_ || Eval(*root_, doc); }

std::expected<SortSpec, CommandError> ParseSort(const bson::D& sort) {
  SortSpec spec;
  for (const auto& e : sort) {
    // Going through double accepts 1 and -1 in different numeric types; other numbers and values
    // that don't convert are refused.
    auto dir = AsDouble(Plain(e.value));
    if (!dir || (*dir != 1 && *dir != -1)) {
      return std::unexpected(BadValue("bad sort document"));
    }
    spec.keys.emplace_back(e.key, *dir > 0 ? 1 : -1);
  }
  // {$natural: 1} alone passes, but {$natural: 1, a: 1} is refused.
  if (spec.keys.size() > 1) {
    for (const auto& k : spec.keys) {
      if (k.first == "$natural") return std::unexpected(BadValue("$natural must be the only sort key"));
    }
  }
  return spec;
}

// The first key that differs decides, and a missing field sorts as null. With keys a: 1 and b: -1,
// {a: 1, b: 2} against {a: 1, b: 5} ties on a; b then compares negative, and the factor -1 makes
// it positive, putting the 5 first. A result of 0 leaves the order of ties to the caller's sort.
int CompareForSort(const SortSpec& spec, const bson::D& a, const bson::D& b) {
  static const bson::Value kNull;
  for (const auto& [path, dir] : spec.keys) {
    const bson::Value* x = ValueAtPath(a, path);
    const bson::Value* y = ValueAtPath(b, path);
    int c = Compare(x ? *x : kNull, y ? *y : kNull);
    if (c) return c * dir;
  }
  return 0;
}

}  // namespace testserver
