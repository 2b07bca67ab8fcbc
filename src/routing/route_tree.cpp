/*
 * Finds the route entry for a method and path. A RouteTable owns the entries and keeps one
 * RouteTree per method, whose leaves point at those entries. Registration inserts patterns segment
 * by segment and mounts whole trees under a prefix; each change rebuilds a sorted list of
 * parameter-free paths. A lookup searches that list first and walks the tree on a miss, trying
 * static children before the parameter child and backtracking out of dead ends. The entry found
 * then resolves the method to an action.
 */
#include "routing/route_tree.hpp"

#include "http/headers.hpp"
#include "http/methods.hpp"
#include "http/path.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <span>

namespace routing {

// One path segment. The text of a root or a parameter node plays no part in matching; a tree's
// root gains a meaningful text when it is mounted under another.
struct RouteTree::Node {
    struct Leaf {
        // Not owned: the entry must stay at its address for as long as the tree is used.
        const RouteEntry* entry;
        std::vector<std::string> paramNames;  // in path order, each with its colon
    };

    std::string text;
    std::vector<std::unique_ptr<Node>> statics;  // in insertion order
    std::unique_ptr<Node> param;
    std::vector<Leaf> leaves;  // newest first
};

namespace {

using Node = RouteTree::Node;

// ":id" is a parameter, while a lone ":" or a segment such as ":id.json" is matched as static
// text.
bool isParamSegment(std::string_view segment) {
    if (segment.size() < 2 || segment.front() != ':') return false;
    return std::all_of(segment.begin() + 1, segment.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_';
    });
}

// Removes slashes and spaces at both ends, so "/users/:id/" is inserted as "users/:id".
std::string_view trimPattern(std::string_view pattern) {
    auto trimmed = [](char c) {
        return c == '/' || c == ' ';
    };
    while (!pattern.empty() && trimmed(pattern.front())) pattern.remove_prefix(1);
    while (!pattern.empty() && trimmed(pattern.back())) pattern.remove_suffix(1);
    return pattern;
}

bool sameText(std::string_view a, std::string_view b, bool caseSensitive) {
    return caseSensitive ? a == b : base::iequals(a, b);
}

struct Walk {
    std::span<std::string_view> values;  // collected parameter values, by depth
    bool caseSensitive;
    const Node::Leaf* found = nullptr;
};

bool walk(const Node& node, std::string_view rest, size_t collected, Walk& w);

bool walkStatics(
    const Node& node, std::string_view segment, std::string_view rest, size_t collected, Walk& w) {
    // Mounting can leave siblings with equal text, so a child that matches but leads nowhere does
    // not end the search.
    for (const auto& child : node.statics) {
        if (sameText(child->text, segment, w.caseSensitive) && walk(*child, rest, collected, w)) {
            return true;
        }
    }
    return false;
}

bool endsWith(std::string_view text, std::string_view suffix, bool caseSensitive) {
    return text.size() >= suffix.size() &&
           sameText(text.substr(text.size() - suffix.size()), suffix, caseSensitive);
}

// `rest` is the path after the segments already walked, without its leading "/".
bool walk(const Node& node, std::string_view rest, size_t collected, Walk& w) {
    if (rest.empty()) {
        // The newest leaf comes first, so a pattern inserted again takes over from the earlier
        // one.
        for (const auto& leaf : node.leaves) {
            if (leaf.paramNames.size() == collected) {
                w.found = &leaf;
                return true;
            }
        }
        return false;
    }
    const size_t slash = rest.find('/');
    const bool last = slash == std::string_view::npos;
    const std::string_view segment = rest.substr(0, slash);
    const std::string_view after = last ? std::string_view() : rest.substr(slash + 1);

    if (walkStatics(node, segment, after, collected, w)) return true;
    // The whole segment was tried first, so a static "report.json" wins over "report" with its
    // suffix cut off. Only the last segment is treated this way.
    if (last && !node.statics.empty()) {
        for (std::string_view suffix : {".json", ".xml", ".html"}) {
            if (endsWith(segment, suffix, w.caseSensitive) &&
                walkStatics(
                    node, segment.substr(0, segment.size() - suffix.size()), after, collected, w)) {
                return true;
            }
        }
    }
    if (node.param && collected < w.values.size()) {
        // An abandoned branch needs no cleanup, since a later one overwrites the slot. With
        // "/users/new/edit" and "/users/:id", the path "/users/new" reaches the static node "new",
        // finds no leaf there, comes back and matches with "new" as the value of ":id".
        w.values[collected] = segment;
        if (walk(*node.param, after, collected + 1, w)) return true;
    }
    return false;
}

// The order of the exact paths: by length first, so a path of another length is passed over
// without comparing its bytes.
int compareExact(std::string_view a, std::string_view b) {
    // The sort in fillExact and the search in match must share this order. It compares bytes
    // exactly, also in a tree that ignores case.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return std::memcmp(a.data(), b.data(), a.size());
}

// Every static-only path of the tree that reaches a leaf without parameters, as "/a/b".
void collectStaticPaths(const Node& node, std::string& path, std::vector<std::string>& out) {
    const bool plain = std::any_of(node.leaves.begin(), node.leaves.end(), [](const auto& leaf) {
        return leaf.paramNames.empty();
    });
    if (plain) out.push_back(path.empty() ? "/" : path);
    for (const auto& child : node.statics) {
        const size_t size = path.size();
        path.append("/").append(child->text);
        collectStaticPaths(*child, path, out);
        // One buffer serves the whole recursion, so each child's segment is cut off again before
        // the next.
        path.resize(size);
    }
}

constexpr uint64_t kOnes = 0x0101010101010101;

// The high bit of each byte of the word that equals c.
uint64_t bytesEqual(uint64_t word, char c) {
    constexpr uint64_t kLow7 = 0x7f7f7f7f7f7f7f7f;
    // A byte equal to c becomes zero. Adding 0x7f to the low seven bits sets the high bit of every
    // other byte without carrying into its neighbour, and the inversion leaves 0x80 only where the
    // byte was zero.
    const uint64_t x = word ^ (kOnes * uint8_t(c));
    return ~(((x & kLow7) + kLow7) | x | kLow7);
}

// Whether a "/" of the path is followed by "/" or ".", looked for eight bytes at a time.
bool hasSlashPair(std::string_view path) {
    const auto pairs = [](uint64_t word) {
        // "." and "/" differ in the lowest bit alone.
        static_assert(('.' | 1) == '/');
        // With the first character in the low byte, the shift lines each byte up with the one
        // after it. The final mask leaves out the top byte, whose successor is not in this word.
        const uint64_t next = (word >> 8) | kOnes;
        return bytesEqual(word, '/') & bytesEqual(next, '/') & (kOnes * 0x80 >> 8);
    };
    // A shorter path cannot fill a word, so it is checked byte by byte.
    if (path.size() < 8) {
        for (size_t i = 0; i + 1 < path.size(); ++i) {
            if (path[i] == '/' && (path[i + 1] == '/' || path[i + 1] == '.')) return true;
        }
        return false;
    }
    // Words overlap by a byte, so every pair lies within one; the last word ends at the end.
    uint64_t word;
    // For 20 bytes the words start at 0 and 7, and the last one at 12.
    for (size_t i = 0; i + 8 < path.size(); i += 7) {
        std::memcpy(&word, path.data() + i, 8);
        if (pairs(word)) return true;
    }
    std::memcpy(&word, path.data() + path.size() - 8, 8);
    return pairs(word) != 0;
}

}  // namespace

// Tells whether the path can be matched as it stands. A trailing "/" is refused except on "/"
// itself.
bool isCleanRooted(std::string_view path) {
    if (path.empty() || path.front() != '/') return false;
    if (path.size() == 1) return true;
    if (path.back() == '/') return false;
    // The quick scan only rules paths out of the closer look: "/.well-known" has a pair but still
    // passes the loop below.
    if (!hasSlashPair(path)) return true;
    // A segment is empty, "." or ".." exactly when a "/" is followed by "/", or by "." and then
    // "/" or the end, or by ".." and then "/" or the end.
    for (size_t i = 0; i + 1 < path.size(); ++i) {
        if (path[i] != '/') continue;
        const char next = path[i + 1];
        if (next == '/') return false;
        if (next != '.') continue;
        // The size is compared before the index is used, here and in the next line, so a path
        // ending in "/." or "/.." is not read past its end.
        if (i + 2 == path.size() || path[i + 2] == '/') return false;
        if (path[i + 2] == '.' && (i + 3 == path.size() || path[i + 3] == '/')) return false;
    }
    return true;
}

// The result views either path or buffer, so both must outlive it. A path without a leading "/"
// gives an empty view, which walkTree answers with no match.
std::string_view cleanRequestPath(std::string_view path, std::string& buffer) {
    if (path.empty() || path.front() != '/') return {};
    if (isCleanRooted(path)) return path;
    http::cleanPath(path, buffer);
    return buffer;
}

void RouteEntry::map(std::string method, const NamedAction& action) {
    for (MethodAction& m : methods_) {
        if (m.method == method) {
            // Mapping a method a second time replaces its action and keeps its place in the list.
            m.action = action;
            return;
        }
    }
    methods_.push_back(MethodAction{std::move(method), action});
}

NamedAction RouteEntry::resolve(std::string_view method) const {
    const MethodAction* any = nullptr;
    for (const MethodAction& m : methods_) {
        if (m.method == method) return m.action;
        // Only remembered, because an exact mapping further on takes precedence over "*".
        if (m.method == "*") any = &m;
    }
    if (any) return any->action;
    return standardHandler(method);
}

// Changes the pattern text only; matching follows the nodes that mount moves.
void RouteEntry::prefixPattern(std::string_view prefix) {
    if (!std::string_view(pattern_).starts_with(prefix)) pattern_.insert(0, prefix);
}

RouteTree::RouteTree(std::string method, bool caseSensitive)
    : method_(std::move(method)), caseSensitive_(caseSensitive), root_(std::make_unique<Node>()) {}

// The move operations and destructor are defined here because the unique_ptr to Node needs the
// complete type to delete it.
RouteTree::RouteTree(RouteTree&&) noexcept = default;

RouteTree& RouteTree::operator=(RouteTree&&) noexcept = default;

RouteTree::~RouteTree() = default;

// Keeps the address of entry in the new leaf. Nodes already present are shared, so "/users/new"
// and "/users/:id" differ only below "users".
void RouteTree::insert(std::string_view pattern, const RouteEntry& entry) {
    Node* node = root_.get();
    std::vector<std::string> paramNames;
    std::string_view rest = trimPattern(pattern);
    // The pattern "/" has no segments: its leaf sits on the root.
    while (!rest.empty()) {
        const size_t slash = rest.find('/');
        const std::string_view segment = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (isParamSegment(segment)) {
            if (!node->param) node->param = std::make_unique<Node>();
            node = node->param.get();
            paramNames.emplace_back(segment);
            continue;
        }
        auto same = std::find_if(node->statics.begin(), node->statics.end(), [&](const auto& c) {
            // In a tree that ignores case, "Users" and "users" share one node, which keeps the
            // first spelling.
            return sameText(c->text, segment, caseSensitive_);
        });
        if (same == node->statics.end()) {
            node->statics.push_back(std::make_unique<Node>());
            node->statics.back()->text = segment;
            same = node->statics.end() - 1;
        }
        node = same->get();
    }
    // Raised before fillExact, whose walks size their value buffer by it.
    maxParams_ = std::max(maxParams_, paramNames.size());
    node->leaves.insert(node->leaves.begin(), Node::Leaf{&entry, std::move(paramNames)});
    fillExact();
}

// What the walk gives each static-only path, kept by path, so that lookup of such a path is a
// search of a sorted list. Filled anew whenever the tree changes, which is only at
// registration.
void RouteTree::fillExact() {
    std::vector<std::string> paths;
    std::string path;
    collectStaticPaths(*root_, path, paths);
    exact_.clear();
    for (std::string& p : paths) {
        // A segment such as "." in a pattern makes a path that no cleaned path equals.
        if (!isCleanRooted(p)) continue;
        http::RouteParams params;
        // Asks the walk rather than match, which would search the list being built here.
        const RouteEntry* entry = walkTree(p, params);
        // A static path can still be won by a parameter: if the first of two trees mounted as "a"
        // has ":id" and the second "b", "/a/b" goes to ":id". Such a path is left to the walk,
        // which also sets the parameter.
        if (entry && params.pairs().empty()) exact_.push_back(Exact{std::move(p), entry});
    }
    std::sort(exact_.begin(), exact_.end(), [](const Exact& a, const Exact& b) {
        return compareExact(a.path, b.path) < 0;
    });
    // Siblings of equal text yield the same path twice. Both copies carry the same walk result, so
    // it does not matter which one stays; sorting has put them side by side.
    exact_.erase(std::unique(exact_.begin(),
                             exact_.end(),
                             [](const Exact& a, const Exact& b) { return a.path == b.path; }),
                 exact_.end());
}

// The child's root becomes a static child named text, so its "/" route answers the prefix itself.
// The walk compares text with one segment, so it must not contain a "/".
void RouteTree::mount(std::string_view text, RouteTree&& child) {
    child.root_->text = text;
    // Appended without merging into a sibling of the same text; the walk tries the earlier one
    // first.
    root_->statics.push_back(std::move(child.root_));
    child.root_ = std::make_unique<Node>();
    maxParams_ = std::max(maxParams_, child.maxParams_);
    child.exact_.clear();
    fillExact();
}

const RouteEntry* RouteTree::match(std::string_view cleanPath, http::RouteParams& params) const {
    size_t low = 0;
    size_t high = exact_.size();
    while (low < high) {
        const size_t middle = (low + high) / 2;
        const int order = compareExact(exact_[middle].path, cleanPath);
        // Leaves params alone, as only paths matched without parameters are in the list.
        if (order == 0) return exact_[middle].entry;
        if (order < 0) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    // A miss is not final: paths with parameters, another letter case or a cut-off suffix are
    // found by the walk alone.
    return walkTree(cleanPath, params);
}

const RouteEntry* RouteTree::walkTree(std::string_view cleanPath, http::RouteParams& params) const {
    if (cleanPath.empty() || cleanPath.front() != '/') return nullptr;
    // Parameters are few; only a tree with unusually many needs a buffer on the heap.
    std::array<std::string_view, 8> inlineValues;
    std::vector<std::string_view> heapValues;
    std::span<std::string_view> values(inlineValues);
    if (maxParams_ > inlineValues.size()) {
        heapValues.resize(maxParams_);
        values = heapValues;
    }
    Walk w{values, caseSensitive_};
    if (!walk(*root_, cleanPath.substr(1), 0, w)) return nullptr;
    // Names and values are both in path order and pair up by index. Nothing is set before the walk
    // has succeeded, so a failed lookup leaves params as they were.
    for (size_t i = 0; i < w.found->paramNames.size(); ++i) {
        params.set(w.found->paramNames[i], values[i]);
    }
    return w.found->entry;
}

RouteTree& RouteTable::treeFor(std::string_view method) {
    for (RouteTree& t : trees_) {
        if (t.method() == method) return t;
    }
    return trees_.emplace_back(std::string(method), caseSensitive_);
}

// A "*" mapping puts the entry in the tree of every recognised method. The leaves point at the
// entry itself, whose address stays the same when its unique_ptr moves into entries_.
void RouteTable::insert(std::unique_ptr<RouteEntry> entry) {
    for (const RouteEntry::MethodAction& m : entry->methods()) {
        if (m.method == "*") {
            for (std::string_view method : http::kRecognisedMethods) {
                treeFor(method).insert(entry->pattern(), *entry);
            }
        } else {
            treeFor(m.method).insert(entry->pattern(), *entry);
        }
    }
    entries_.push_back(std::move(entry));
}

void RouteTable::mount(std::string_view prefix, RouteTable&& child) {
    // Node texts carry no slash while patterns do: "/kelvra" becomes the node "kelvra", and the
    // entry's "/users" becomes "/kelvra/users".
    const std::string_view text = prefix.starts_with('/') ? prefix.substr(1) : prefix;
    for (RouteTree& tree : child.trees_) {
        treeFor(tree.method()).mount(text, std::move(tree));
    }
    // The entries have to move along with the trees, whose leaves point at them.
    for (auto& entry : child.entries_) {
        entry->prefixPattern(prefix);
        entries_.push_back(std::move(entry));
    }
    child.trees_.clear();
    child.entries_.clear();
}

// Looks only in the tree of the given method, so null means either that no route uses the method
// or that the path does not match.
const RouteEntry* RouteTable::find(std::string_view method,
                                   std::string_view cleanPath,
                                   http::RouteParams& params) const {
    const auto tree = std::find_if(
        trees_.begin(), trees_.end(), [&](const RouteTree& t) { return t.method() == method; });
    if (tree == trees_.end()) return nullptr;
    return tree->match(cleanPath, params);
}

}  // namespace routing
