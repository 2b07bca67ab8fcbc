/*
 * Turns a Boost.JSON value into text with one loop instead of recursion. In writeJson a pending
 * value is either written at once, when it is a scalar or an empty container, or opened as a Level
 * on a stack. The top Level then hands out its next element as the new pending value, or is
 * closed. Object members are gathered as pointers on a second stack and sorted there, so the
 * document itself stays unchanged. Both stacks belong to a per-thread Scratch, which has to be
 * started over before each document.
 */
#include "routing/json_writer.hpp"

#include "base/utf8.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

namespace routing {

namespace {

namespace json = boost::json;

constexpr char kHex[] = "0123456789abcdef";

// ASCII bytes that a string cannot carry as they are.
bool needsEscape(unsigned char c) {
    return c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&';
}

void writeEscape(unsigned char c, std::string& out) {
    switch (c) {
        case '"':
            out.append("\\\"");
            return;
        case '\\':
            out.append("\\\\");
            return;
        case '\b':
            out.append("\\b");
            return;
        case '\f':
            out.append("\\f");
            return;
        case '\n':
            out.append("\\n");
            return;
        case '\r':
            out.append("\\r");
            return;
        case '\t':
            out.append("\\t");
            return;
        default:
            out.append("\\u00");
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xf]);
    }
}

// Copies unescaped stretches in one append each: plain marks where the pending stretch starts, and
// it is flushed just before an escape is written and once more at the end.
void writeString(std::string_view s, std::string& out) {
    out.push_back('"');
    size_t plain = 0;  // start of the bytes not yet copied
    size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            if (!needsEscape(c)) {
                ++i;
                continue;
            }
            out.append(s, plain, i - plain);
            writeEscape(c, out);
            plain = ++i;
            continue;
        }
        // A byte of 0x80 or above starts a multi-byte sequence or is malformed, so the rest of the
        // string is handed over for decoding.
        const base::Rune rune = base::decodeRune(s.substr(i));
        // U+2028 and U+2029 end lines in JavaScript.
        const bool separator = rune.value == 0x2028 || rune.value == 0x2029;
        if (rune.valid && !separator) {
            i += rune.size;
            continue;
        }
        out.append(s, plain, i - plain);
        if (separator) {
            out.append(rune.value == 0x2028 ? "\\u2028" : "\\u2029");
            i += 3;
        } else {
            // Every byte outside a well-formed sequence gets its own replacement character.
            out.append("\\ufffd");
            // Stepping one byte, not the length of the broken sequence, lets decoding resume at a
            // valid character right behind it.
            i += 1;
        }
        plain = i;
    }
    out.append(s, plain, s.size() - plain);
    out.push_back('"');
}

bool writeDouble(double d, std::string& out, std::string& error) {
    if (std::isnan(d)) {
        error = "json: unsupported value: NaN";
        return false;
    }
    if (std::isinf(d)) {
        error = d > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf";
        return false;
    }
    double magnitude = std::fabs(d);
    // Zero is kept out of the scientific range, since it would otherwise count as below 1e-6 and
    // come out as 0e+00.
    auto format = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)
                      ? std::chars_format::scientific
                      : std::chars_format::fixed;
    char buffer[64];
    // Without a precision argument to_chars gives the shortest digits that read back as the same
    // double. Fixed form stays below 1e21, so 64 bytes are enough.
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, d, format);
    auto n = static_cast<size_t>(end - buffer);
    // Negative exponents take as few digits as they need: 1e-7, not 1e-07.
    if (n >= 4 && buffer[n - 4] == 'e' && buffer[n - 3] == '-' && buffer[n - 2] == '0') {
        // For 1e-07 n is 5: the 7 moves over the 0 and n drops to 4. 1e-10 has a 1 in that place
        // and is left alone.
        buffer[n - 2] = buffer[n - 1];
        --n;
    }
    out.append(buffer, n);
    return true;
}

template <typename Integer>
void writeInteger(Integer v, std::string& out) {
    // The longest 64-bit values, signed minimum and unsigned maximum, take 20 characters.
    char buffer[24];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v);
    out.append(buffer, end);
}

// A non-empty array or object being written; nesting is kept on an explicit stack so that
// depth never costs native stack.
struct Level {
    const json::array* array = nullptr;  // set for arrays
    // An index rather than a pointer, because members may reallocate while nested objects are
    // added.
    size_t firstMember = 0;              // objects: their members, sorted by key, in Scratch
    size_t memberCount = 0;
    size_t next = 0;

    size_t size() const { return array ? array->size() : memberCount; }
};

// The stacks of one thread's writer, reused from one document to the next. Members of open
// objects are stacked in one list: a nested object's members always follow its parent's.
struct Scratch {
    std::vector<Level> open;
    std::vector<const json::key_value_pair*> members;

    // Runs before a document rather than after it, because a failed number leaves writeJson with
    // levels still open.
    void startOver() {
        // A very deep document once does not keep its stacks for good.
        constexpr size_t kKept = 4096;
        // clear() keeps the capacity, so swapping with an empty vector is what gives the memory
        // back.
        if (open.capacity() > kKept) std::vector<Level>().swap(open);
        if (members.capacity() > kKept) std::vector<const json::key_value_pair*>().swap(members);
        open.clear();
        members.clear();
    }
};

void newLine(size_t depth, std::string& out) {
    out.push_back('\n');
    out.append(2 * depth, ' ');
}

}  // namespace

bool writeJson(const json::value& value, bool indented, std::string& out, std::string& error) {
    thread_local Scratch scratch;
    scratch.startOver();
    std::vector<Level>& open = scratch.open;
    std::vector<const json::key_value_pair*>& members = scratch.members;
    const json::value* pending = &value;
    for (;;) {
        if (pending) {
            switch (pending->kind()) {
                case json::kind::null:
                    out.append("null");
                    break;
                case json::kind::bool_:
                    out.append(pending->get_bool() ? "true" : "false");
                    break;
                case json::kind::int64:
                    writeInteger(pending->get_int64(), out);
                    break;
                case json::kind::uint64:
                    writeInteger(pending->get_uint64(), out);
                    break;
                case json::kind::double_:
                    if (!writeDouble(pending->get_double(), out, error)) return false;
                    break;
                case json::kind::string:
                    writeString(pending->get_string(), out);
                    break;
                case json::kind::array: {
                    const json::array& a = pending->get_array();
                    if (a.empty()) {
                        out.append("[]");
                        break;
                    }
                    out.push_back('[');
                    open.push_back(Level{&a, 0, 0, 0});
                    break;
                }
                case json::kind::object: {
                    const json::object& o = pending->get_object();
                    if (o.empty()) {
                        out.append("{}");
                        break;
                    }
                    out.push_back('{');
                    // The new object's members start where those of the open objects around it
                    // end, and only this tail is sorted.
                    const size_t first = members.size();
                    for (const auto& member : o) members.push_back(&member);
                    std::sort(members.begin() + ptrdiff_t(first),
                              members.end(),
                              [](const auto* a, const auto* b) { return a->key() < b->key(); });
                    open.push_back(Level{nullptr, first, o.size(), 0});
                    break;
                }
            }
            pending = nullptr;
        }
        if (open.empty()) return true;
        Level& top = open.back();
        // Only non-empty containers are opened, so a level gets here after at least one element,
        // and "[]" and "{}" never contain a line break.
        if (top.next == top.size()) {
            bool isArray = top.array != nullptr;
            // Cuts the list back to the parent's members, whose indexes stay valid.
            if (!isArray) members.resize(top.firstMember);
            open.pop_back();
            // The level is popped first, so the closing bracket is indented like the line that
            // opened it, one step less than the elements.
            if (indented) newLine(open.size(), out);
            out.push_back(isArray ? ']' : '}');
            continue;
        }
        if (top.next > 0) out.push_back(',');
        if (indented) newLine(open.size(), out);
        if (top.array) {
            pending = &(*top.array)[top.next];
        } else {
            const json::key_value_pair& member = *members[top.firstMember + top.next];
            writeString(member.key(), out);
            out.push_back(':');
            if (indented) out.push_back(' ');
            pending = &member.value();
        }
        // Advanced before the loop goes round: opening the pending value pushes onto open, which
        // may reallocate and leave top dangling.
        ++top.next;
    }
}

}  // namespace routing
