/*
 * Turns GBNF grammar text into a flat Grammar of rules, character classes and element lists, or
 * throws GrammarError naming a 1-based line and column. Parser reads the text by recursive
 * descent: rules, then alternatives split by '|', then sequences of primaries, each followed by
 * postfix repetition operators. Groups and repetitions become generated rules, and character
 * classes are merged, given an ASCII bitmap and shared when equal. After the whole text is read,
 * run checks that every referenced rule is defined and that root exists, rejects left recursion,
 * and then copies every alternative into one element array, each ending in an End element.
 */
#include "gbnf-grammar.h"

#include <algorithm>
#include <map>
#include <unordered_map>

#include "utf8-decoder.h"

namespace kavri_sampling {

// Sorts the ranges and merges those that overlap or touch, so in_ranges can stop early. For
// example [d-f] and [a-c] become the single range [a-f], because 'd' is 'c' + 1.
void CharClass::finish() {
    std::sort(ranges.begin(), ranges.end());
    std::vector<std::pair<uint32_t, uint32_t>> merged;
    for (const auto& r : ranges) {
        if (!merged.empty() && r.first <= merged.back().second + 1)
            merged.back().second = std::max(merged.back().second, r.second);
        else
            merged.push_back(r);
    }
    ranges = std::move(merged);
    // The bitmap holds membership after negation, so ASCII lookups need no range walk. For example
    // 'A' (65) sets bit 1 of ascii[1].
    ascii[0] = ascii[1] = 0;
    for (uint32_t cp = 0; cp < 128; ++cp)
        if (in_ranges(cp) != negated) ascii[cp >> 6] |= uint64_t{1} << (cp & 63);
}

// Ignores negated and expects the sorted, merged ranges that finish leaves, because it returns
// false as soon as cp falls below a range.
bool CharClass::in_ranges(uint32_t cp) const {
    for (const auto& r : ranges) {
        if (cp < r.first) return false;
        if (cp <= r.second) return true;
    }
    return false;
}

// Tells whether any code point in [first, last] matches the class, taking negation into account.
bool CharClass::intersects(uint32_t first, uint32_t last) const {
    if (!negated) {
        for (const auto& r : ranges)
            if (r.first <= last && r.second >= first) return true;
        return false;
    }
    // A negated class meets [first, last] unless its ranges cover all of it.
    uint64_t next = first;
    for (const auto& r : ranges) {
        if (r.second < next) continue;
        if (r.first > next) return true;
        next = uint64_t{r.second} + 1;
        if (next > last) return false;
    }
    return next <= last;
}

// what() gives "line L, column C: message", and the three parts are also kept as separate fields.
GrammarError::GrammarError(size_t line_, size_t column_, const std::string& message_)
    : std::invalid_argument("line " + std::to_string(line_) + ", column " + std::to_string(column_) +
                            ": " + message_),
      line(line_),
      column(column_),
      message(message_) {}

namespace {

using Sequence = std::vector<GrammarElement>;

// Maximum count for '*', '+' and {m,}.
constexpr uint32_t kUnbounded = UINT32_MAX;
// Counted repetitions are unrolled into rules; this keeps a stray number from
// exhausting memory.
constexpr uint32_t kMaxRepeat = 4096;
constexpr size_t kNone = static_cast<size_t>(-1);
// Groups are parsed by recursion; this keeps a hostile text from exhausting the stack.
constexpr int kMaxGroupNesting = 256;

// A rule before flattening. source and first_use are byte offsets into the text, used only to
// place error messages.
struct RuleDraft {
    std::string name;
    std::vector<Sequence> alternatives;
    size_t source = kNone;     // definition, or the construct a generated rule stands for
    size_t first_use = kNone;  // first reference
    bool defined = false;
    bool generated = false;
    bool repetition = false;   // generated for an unbounded repetition
};

// Holds a reference to the text, so the text must outlive the parser. parse_gbnf keeps it alive
// for the whole call.
class Parser {
   public:
    explicit Parser(const std::string& text) : src_(text) {}

    // check_definitions must run first: an undefined rule has no alternatives, and left-recursion
    // analysis would otherwise see it as matching nothing. It also sets root_, which flatten
    // reads.
    Grammar run() {
        skip_space();
        while (!eof()) {
            parse_rule();
            skip_space();
        }
        check_definitions();
        check_left_recursion();
        return flatten();
    }

   private:
    [[noreturn]] void fail(size_t at, const std::string& message) const {
        size_t line = 1, column = 1;
        for (size_t i = 0; i < at && i < src_.size(); ++i) {
            if (src_[i] == '\n') {
                ++line;
                column = 1;
            } else {
                ++column;
            }
        }
        throw GrammarError(line, column, message);
    }

    bool eof() const { return pos_ >= src_.size(); }
    // Returns '\0' past the end, which matches none of the characters the callers test for.
    char peek(size_t ahead = 0) const { return pos_ + ahead < src_.size() ? src_[pos_ + ahead] : '\0'; }

    static bool name_char(char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '_';
    }

    // Whitespace, line breaks and # comments.
    void skip_space() {
        // A comment runs up to the newline, and the next pass of the loop then consumes that
        // newline.
        while (!eof()) {
            const char c = peek();
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
                ++pos_;
            } else if (c == '#') {
                while (!eof() && peek() != '\n') ++pos_;
            } else {
                break;
            }
        }
    }

    std::string read_name() {
        const size_t start = pos_;
        while (!eof() && name_char(peek())) ++pos_;
        return src_.substr(start, pos_ - start);
    }

    // A rule definition starts here: a name and then "::=".
    bool at_rule_start() {
        // Only looks ahead and puts pos_ back. Rules have no terminator, so a sequence ends where
        // a name followed by "::=" begins.
        const size_t save = pos_;
        const bool named = !read_name().empty();
        skip_space();
        const bool result = named && src_.compare(pos_, 3, "::=") == 0;
        pos_ = save;
        return result;
    }

    // The first mention of a name creates an undefined draft, which lets a rule be used before its
    // definition. parse_rule fills the draft in later.
    uint32_t rule_id(const std::string& name) {
        const auto it = ids_.find(name);
        if (it != ids_.end()) return it->second;
        const auto id = static_cast<uint32_t>(rules_.size());
        rules_.push_back(RuleDraft{});
        rules_.back().name = name;
        ids_.emplace(name, id);
        return id;
    }

    // Named after the enclosing rule plus a counter, such as "value-3". The counter restarts with
    // each rule, and generated names never enter ids_.
    uint32_t new_rule(size_t at, bool repetition) {
        const auto id = static_cast<uint32_t>(rules_.size());
        RuleDraft draft;
        draft.name = current_ + "-" + std::to_string(++generated_count_);
        draft.source = at;
        draft.defined = true;
        draft.generated = true;
        draft.repetition = repetition;
        rules_.push_back(std::move(draft));
        return id;
    }

    static GrammarElement rule_ref(uint32_t id) { return {GrammarElement::Kind::Rule, id}; }

    // Classes are keyed by negation and merged ranges, so equal classes share one id. For example,
    // the literal "aa" gives two elements with the same class id.
    uint32_t add_class(CharClass cls) {
        cls.finish();
        const auto key = std::make_pair(cls.negated, cls.ranges);
        const auto it = class_ids_.find(key);
        if (it != class_ids_.end()) return it->second;
        const auto id = static_cast<uint32_t>(classes_.size());
        classes_.push_back(std::move(cls));
        class_ids_.emplace(key, id);
        return id;
    }

    void parse_rule() {
        const size_t at = pos_;
        const std::string name = read_name();
        if (name.empty()) fail(at, "expected rule name");
        skip_space();
        if (src_.compare(pos_, 3, "::=") != 0) fail(pos_, "expected '::='");
        pos_ += 3;
        const uint32_t id = rule_id(name);
        // Reports the second definition of a name at its own position.
        if (rules_[id].defined) fail(at, "rule '" + name + "' defined twice");
        rules_[id].defined = true;
        rules_[id].source = at;
        current_ = name;
        generated_count_ = 0;
        auto alternatives = parse_alternatives(false);
        rules_[id].alternatives = std::move(alternatives);
        // A top-level sequence stops at ')', so a stray one is caught here.
        if (!eof() && peek() == ')') fail(pos_, "unexpected ')'");
    }

    // An alternative may be empty. For example, "a ::= | x" gives an empty first sequence.
    std::vector<Sequence> parse_alternatives(bool nested) {
        std::vector<Sequence> alternatives;
        alternatives.push_back(parse_sequence(nested));
        while (!eof() && peek() == '|') {
            ++pos_;
            alternatives.push_back(parse_sequence(nested));
        }
        return alternatives;
    }

    Sequence parse_sequence(bool nested) {
        Sequence seq;
        for (;;) {
            skip_space();
            if (eof()) break;
            const char c = peek();
            if (c == '|' || c == ')') break;
            if (name_char(c) && at_rule_start()) {
                // Inside a group, reaching the next rule definition means the ')' is missing.
                if (nested) fail(pos_, "expected ')'");
                break;
            }
            const size_t at = pos_;
            Sequence item = parse_primary();
            parse_postfix(item, at);
            // A literal can stand for several elements, so the item is spliced into the sequence
            // rather than pushed as one element.
            seq.insert(seq.end(), item.begin(), item.end());
        }
        return seq;
    }

    Sequence parse_primary() {
        const size_t at = pos_;
        const char c = peek();
        if (c == '"') return parse_literal();
        if (c == '[') {
            const uint32_t cls = parse_class();
            return {GrammarElement{GrammarElement::Kind::Chars, cls}};
        }
        if (c == '.') {
            ++pos_;
            CharClass any;
            any.negated = true;
            return {GrammarElement{GrammarElement::Kind::Chars, add_class(std::move(any))}};
        }
        if (c == '(') {
            // The depth check comes before recursing into the group.
            if (group_depth_ == kMaxGroupNesting) {
                fail(at, "groups nested deeper than " + std::to_string(kMaxGroupNesting));
            }
            ++pos_;
            ++group_depth_;
            auto alternatives = parse_alternatives(true);
            --group_depth_;
            if (eof() || peek() != ')') fail(eof() ? at : pos_, "expected ')'");
            ++pos_;
            // A group becomes a generated rule referenced once, with its position at the '('.
            const uint32_t id = new_rule(at, false);
            rules_[id].alternatives = std::move(alternatives);
            return {rule_ref(id)};
        }
        if (name_char(c)) {
            const std::string name = read_name();
            const uint32_t id = rule_id(name);
            // Keeps the earliest reference, which check_definitions uses to report an undefined
            // rule.
            if (rules_[id].first_use == kNone) rules_[id].first_use = at;
            return {rule_ref(id)};
        }
        fail(at, std::string("unexpected character '") + c + "'");
    }

    // Each code point becomes its own one-point class. The empty literal "" gives an empty item,
    // which repeat then leaves alone.
    Sequence parse_literal() {
        const size_t at = pos_;
        ++pos_;
        Sequence seq;
        for (;;) {
            if (eof()) fail(at, "unterminated string literal");
            if (peek() == '"') break;
            const uint32_t cp = parse_char();
            CharClass cls;
            cls.ranges.emplace_back(cp, cp);
            seq.push_back({GrammarElement::Kind::Chars, add_class(std::move(cls))});
        }
        ++pos_;
        return seq;
    }

    uint32_t parse_class() {
        const size_t at = pos_;
        ++pos_;
        CharClass cls;
        // "[]" matches nothing and "[^]" matches every code point.
        if (peek() == '^') {
            cls.negated = true;
            ++pos_;
        }
        for (;;) {
            if (eof()) fail(at, "unterminated character class");
            if (peek() == ']') break;
            const size_t range_at = pos_;
            const uint32_t first = parse_char();
            uint32_t last = first;
            // '-' makes a range only when something other than ']' follows, so "[a-]" holds 'a'
            // and '-'.
            if (peek() == '-' && peek(1) != ']' && pos_ + 1 < src_.size()) {
                ++pos_;
                last = parse_char();
                if (last < first) fail(range_at, "invalid character range");
            }
            cls.ranges.emplace_back(first, last);
        }
        ++pos_;
        return add_class(std::move(cls));
    }

    // One code point of a literal or class, with its escape resolved.
    uint32_t parse_char() {
        const size_t at = pos_;
        if (peek() != '\\') return parse_utf8();
        ++pos_;
        if (eof()) fail(at, "unterminated escape");
        const char c = src_[pos_++];
        switch (c) {
            case 'n': return '\n';
            case 't': return '\t';
            case 'r': return '\r';
            case '\\': case '"': case '\'': case '[': case ']': case '-': case '^':
                // The cast keeps a signed char from turning into a huge uint32_t. All of these
                // characters are ASCII.
                return static_cast<uint8_t>(c);
            case 'x': return parse_hex(2, at);
            case 'u': return parse_hex(4, at);
            case 'U': return parse_hex(8, at);
            default: fail(at, std::string("unknown escape '\\") + c + "'");
        }
    }

    // Takes exactly the given number of digits. Eight digits still fit in uint32_t, so the range
    // check after the loop sees the true value. Errors point at the backslash.
    uint32_t parse_hex(int digits, size_t at) {
        uint32_t value = 0;
        for (int i = 0; i < digits; ++i) {
            const char c = peek();
            uint32_t d;
            if (c >= '0' && c <= '9') d = c - '0';
            else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
            else fail(at, "expected " + std::to_string(digits) + " hex digits in escape");
            value = value * 16 + d;
            ++pos_;
        }
        if (value > 0x10FFFF) fail(at, "code point beyond U+10FFFF");
        return value;
    }

    // Feeds bytes to the decoder until it reports a whole code point. Running out of text or an
    // Invalid step fails at the first byte.
    uint32_t parse_utf8() {
        const size_t at = pos_;
        Utf8Decoder decoder;
        uint32_t cp = 0;
        while (!eof()) {
            const auto step = decoder.push(static_cast<uint8_t>(src_[pos_++]), cp);
            if (step == Utf8Decoder::Step::Complete) return cp;
            if (step == Utf8Decoder::Step::Invalid) break;
        }
        fail(at, "invalid UTF-8 in grammar text");
    }

    // Operators apply one after another to the item they rewrite, so in x*? the '?' applies to the
    // result of x*.
    void parse_postfix(Sequence& item, size_t at) {
        for (;;) {
            skip_space();
            if (eof()) return;
            const char c = peek();
            if (c == '*') {
                ++pos_;
                repeat(item, 0, kUnbounded, at);
            } else if (c == '+') {
                ++pos_;
                repeat(item, 1, kUnbounded, at);
            } else if (c == '?') {
                ++pos_;
                repeat(item, 0, 1, at);
            } else if (c == '{') {
                uint32_t min = 0, max = 0;
                parse_bounds(min, max);
                repeat(item, min, max, at);
            } else {
                return;
            }
        }
    }

    // {m}, {m,}, {m,n} or {,n}.
    void parse_bounds(uint32_t& min, uint32_t& max) {
        const size_t at = pos_;
        ++pos_;
        skip_space();
        const bool has_min = read_count(min, at);
        skip_space();
        if (peek() == ',') {
            ++pos_;
            skip_space();
            if (!read_count(max, at)) max = kUnbounded;
            skip_space();
        } else {
            if (!has_min) fail(at, "expected a count in '{}'");
            max = min;
        }
        if (peek() != '}') fail(pos_, "expected '}'");
        ++pos_;
        if (max != kUnbounded && max < min) fail(at, "repetition maximum below minimum");
    }

    // The limit is checked after each digit, so v cannot overflow. For example, "5000" fails at
    // its fourth digit.
    bool read_count(uint32_t& value, size_t at) {
        if (!(peek() >= '0' && peek() <= '9')) {
            value = 0;
            return false;
        }
        uint64_t v = 0;
        while (peek() >= '0' && peek() <= '9') {
            v = v * 10 + static_cast<uint64_t>(peek() - '0');
            if (v > kMaxRepeat) fail(at, "repetition count above " + std::to_string(kMaxRepeat));
            ++pos_;
        }
        value = static_cast<uint32_t>(v);
        return true;
    }

    // Rewrites item as min copies followed by a right-recursive rule (unbounded) or a
    // chain of nested optional rules, so that every match has one parse.
    void repeat(Sequence& item, uint32_t min, uint32_t max, size_t at) {
        if (item.empty()) return;
        GrammarElement x = item.front();
        // A literal of several elements is wrapped in a rule, so the repeated unit x is always a
        // single element.
        if (item.size() > 1) {
            const uint32_t id = new_rule(at, false);
            rules_[id].alternatives = {item};
            x = rule_ref(id);
        }
        Sequence out(min, x);
        if (max == kUnbounded) {
            const uint32_t id = new_rule(at, true);
            // The rule is R ::= x R | empty. For example, x{2,} becomes x x R.
            rules_[id].alternatives = {{x, rule_ref(id)}, {}};
            out.push_back(rule_ref(id));
        } else if (max > min) {
            // For x{1,3} the loop runs twice. It builds A ::= x | empty, then B ::= x A | empty,
            // and item becomes x B, so the second optional x can follow only the first.
            uint32_t inner = 0;
            for (uint32_t k = 0; k < max - min; ++k) {
                const uint32_t id = new_rule(at, false);
                Sequence seq{x};
                if (k > 0) seq.push_back(rule_ref(inner));
                rules_[id].alternatives = {seq, {}};
                inner = id;
            }
            out.push_back(rule_ref(inner));
        }
        item = std::move(out);
    }

    // When several rules are undefined, reports the one referenced earliest in the text. Generated
    // rules are always defined, so they never appear here.
    void check_definitions() {
        size_t worst = kNone;
        std::string name;
        for (const auto& r : rules_) {
            if (!r.defined && r.first_use < worst) {
                worst = r.first_use;
                name = r.name;
            }
        }
        if (worst != kNone) fail(worst, "undefined rule '" + name + "'");
        const auto root = ids_.find("root");
        if (root == ids_.end()) fail(0, "missing rule 'root'");
        root_ = root->second;
    }

    // A rule that can reach itself before consuming a character would expand forever.
    void check_left_recursion() {
        const size_t n = rules_.size();
        std::vector<char> nullable(n, 0);
        // Repeats until nothing changes. A rule is nullable when some alternative holds only
        // references to nullable rules, and an empty alternative counts. A Chars element is never
        // nullable.
        for (bool changed = true; changed;) {
            changed = false;
            for (size_t r = 0; r < n; ++r) {
                if (nullable[r]) continue;
                for (const auto& alt : rules_[r].alternatives) {
                    const bool empty = std::all_of(alt.begin(), alt.end(), [&](const GrammarElement& e) {
                        return e.kind == GrammarElement::Kind::Rule && nullable[e.arg];
                    });
                    if (empty) {
                        nullable[r] = 1;
                        changed = true;
                        break;
                    }
                }
            }
        }
        // Edges to the rules that can come first in a rule.
        std::vector<std::vector<uint32_t>> first(n);
        for (size_t r = 0; r < n; ++r) {
            for (const auto& alt : rules_[r].alternatives) {
                for (const auto& e : alt) {
                    // Records the rules an alternative can start with: references up to and
                    // including the first one that is not nullable, stopping early at any
                    // character class.
                    if (e.kind != GrammarElement::Kind::Rule) break;
                    first[r].push_back(e.arg);
                    if (!nullable[e.arg]) break;
                }
            }
        }
        // Peel off rules that reach no cycle; whatever stays leads into one.
        std::vector<size_t> pending(n, 0);
        std::vector<std::vector<uint32_t>> callers(n);
        for (size_t r = 0; r < n; ++r) {
            pending[r] = first[r].size();
            for (uint32_t t : first[r]) callers[t].push_back(static_cast<uint32_t>(r));
        }
        std::vector<uint32_t> done;
        for (size_t r = 0; r < n; ++r)
            if (pending[r] == 0) done.push_back(static_cast<uint32_t>(r));
        std::vector<char> removed(n, 0);
        while (!done.empty()) {
            const uint32_t r = done.back();
            done.pop_back();
            removed[r] = 1;
            for (uint32_t c : callers[r])
                if (--pending[c] == 0) done.push_back(c);
        }
        size_t start = n;
        for (size_t r = 0; r < n && start == n; ++r)
            if (!removed[r]) start = r;
        if (start == n) return;
        // Walk remaining edges until a rule repeats: that stretch is a cycle.
        std::vector<size_t> seen_at(n, kNone);
        std::vector<uint32_t> path;
        auto r = static_cast<uint32_t>(start);
        // Every rule left has a successor that was not removed, so this walk always moves on. With
        // finitely many rules it must revisit one.
        while (seen_at[r] == kNone) {
            seen_at[r] = path.size();
            path.push_back(r);
            for (uint32_t t : first[r]) {
                if (!removed[t]) {
                    r = t;
                    break;
                }
            }
        }
        // The stretch from the first visit of the repeated rule to the end of the path is the
        // cycle.
        const std::vector<uint32_t> cycle(path.begin() + static_cast<std::ptrdiff_t>(seen_at[r]), path.end());
        const RuleDraft* report = nullptr;
        for (uint32_t c : cycle) {
            const RuleDraft& d = rules_[c];
            // Prefers a rule the text defines, and among those the one defined earliest.
            if (!d.generated && (!report || report->generated || d.source < report->source)) report = &d;
        }
        if (report) fail(report->source, "left recursion in rule '" + report->name + "'");
        // A cycle of generated rules alone passing through a repetition means the repeated item
        // can be empty, as in (a?)*. There the rule R ::= x R reaches R first.
        for (uint32_t c : cycle)
            if (rules_[c].repetition) fail(rules_[c].source, "repeated expression can match empty text");
        fail(rules_[cycle.front()].source, "left recursion in rule '" + rules_[cycle.front()].name + "'");
    }

    // Rule ids stay the same as indices. alternatives[r] lists where each alternative starts in
    // elements. For example, a rule with alternatives "a" and empty gives [Chars, End, End] with
    // starts 0 and 2.
    Grammar flatten() {
        Grammar g;
        g.classes = std::move(classes_);
        g.root = root_;
        g.alternatives.resize(rules_.size());
        for (size_t r = 0; r < rules_.size(); ++r) {
            g.rule_names.push_back(rules_[r].name);
            for (const auto& alt : rules_[r].alternatives) {
                g.alternatives[r].push_back(static_cast<uint32_t>(g.elements.size()));
                g.elements.insert(g.elements.end(), alt.begin(), alt.end());
                g.elements.push_back({GrammarElement::Kind::End, 0});
            }
        }
        return g;
    }

    const std::string& src_;
    size_t pos_ = 0;
    std::vector<RuleDraft> rules_;
    std::unordered_map<std::string, uint32_t> ids_;
    std::vector<CharClass> classes_;
    // Maps a class's negation and merged ranges to its id, so add_class can reuse it.
    std::map<std::pair<bool, std::vector<std::pair<uint32_t, uint32_t>>>, uint32_t> class_ids_;
    // Name of the rule being parsed, used to name the rules generated inside it.
    std::string current_;
    int group_depth_ = 0;
    uint32_t generated_count_ = 0;
    uint32_t root_ = 0;
};

}  // namespace

// Throws GrammarError for any syntax, definition or left-recursion error.
Grammar parse_gbnf(const std::string& text) { return Parser(text).run(); }

}  // namespace kavri_sampling
