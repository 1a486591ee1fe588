/*
 * Turns the text of an expression or a JSONPath into a tree for the evaluator. The text is first
 * checked for length, then split completely into tokens, and then read by a recursive descent
 * parser that moves one index over the token list. Expressions and paths share the parser: a path
 * filter contains an expression, and an expression inside a filter may contain paths. Nesting is
 * limited twice, by the recursion depth on the way down and by the height of each finished node on
 * the way up. Errors carry the line and column of the offending token.
 */
#include "core/pkg/evaluator/parser.h"

#include <charconv>

#include "core/pkg/evaluator/limits.h"

namespace zorian::evaluator {
namespace {

// There are no keyword tokens: true, false and in arrive as Ident, and the parser tells them apart
// by text and position.
enum class Tok { End, Number, String, Ident, Punct };

// raw is a view into the source, quotes included, and is used to quote the token in errors, so the
// source text must outlive the tokens. pos is a byte offset that errorAt turns into line and
// column.
struct Token {
  Tok type = Tok::End;
  std::string text;  // decoded text of a String, the operator of a Punct
  std::string_view raw;
  size_t pos = 0;
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }
// Bytes of UTF-8 sequences count as letters, so names may hold letters
// beyond ASCII.
bool isIdentStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}
bool isIdentChar(char c) { return isIdentStart(c) || isDigit(c); }
// Gives -1 for anything that is not a hex digit; callers test for that before using the value.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The caller has already ruled out surrogates and values above 0x10FFFF. U+00E4 takes the second
// branch: 0xC0 | 3 and 0x80 | 0x24 give the bytes C3 A4.
void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Tried before the single characters, otherwise <= would split into < and a lone =, which is no
// token. A double colon is absent on purpose of the slice syntax: [::2] needs two separate colons.
const char* const kTwoCharOps[] = {
    "??", "||", "&&", "==", "!=", ">=", "<=", "=~", "!~", "<<", ">>", "**", ".."};
// $ and @ are tokens everywhere; whether they are allowed is decided by the parser, not here.
const char kOneCharOps[] = "+-*/%^&|<>!~?:()[]{},.$@";

// Keeps only a view of the text. The parser calls errorAt long after run has finished, so both the
// text and the lexer must stay alive until parsing ends.
class Lexer {
 public:
  explicit Lexer(std::string_view src) : src_(src) {}

  // The list ends with an End token even for empty text. The parser relies on this to look ahead
  // without a bounds check of its own.
  Result<std::vector<Token>> run() {
    std::vector<Token> out;
    size_t i = 0;
    while (true) {
      while (i < src_.size() &&
             (src_[i] == ' ' || src_[i] == '\t' || src_[i] == '\n' || src_[i] == '\r'))
        ++i;
      Token t;
      t.pos = i;
      if (i >= src_.size()) {
        out.push_back(t);
        return out;
      }
      char c = src_[i];
      bool dotNumber =
          c == '.' && i + 1 < src_.size() && isDigit(src_[i + 1]) && numberMayFollow(out);
      if (isDigit(c) || dotNumber) {
        // For a number such as .5 this loop takes nothing, and the step below takes the dot and
        // the digits after it.
        size_t j = i;
        while (j < src_.size() && isDigit(src_[j])) ++j;
        // A dot followed by a second dot is left alone, so 1..a gives the number 1 and the
        // operator .. instead of a number 1. and a stray dot.
        if (j < src_.size() && src_[j] == '.' && !(j + 1 < src_.size() && src_[j + 1] == '.')) {
          ++j;
          while (j < src_.size() && isDigit(src_[j])) ++j;
        }
        if (j < src_.size() && (src_[j] == 'e' || src_[j] == 'E')) {
          size_t k = j + 1;
          if (k < src_.size() && (src_[k] == '+' || src_[k] == '-')) ++k;
          // The exponent is taken only when a digit follows. Otherwise j stays before the e, and
          // 2em becomes the number 2 and the name em.
          if (k < src_.size() && isDigit(src_[k])) {
            while (k < src_.size() && isDigit(src_[k])) ++k;
            j = k;
          }
        }
        t.type = Tok::Number;
        t.raw = src_.substr(i, j - i);
        t.text = std::string(t.raw);
        i = j;
      } else if (isIdentStart(c)) {
        size_t j = i;
        while (j < src_.size() && isIdentChar(src_[j])) ++j;
        t.type = Tok::Ident;
        t.raw = src_.substr(i, j - i);
        t.text = std::string(t.raw);
        i = j;
      } else if (c == '"' || c == '\'' || c == '`') {
        t.type = Tok::String;
        size_t end = 0;
        // Both helpers set end to the position after the closing quote. text holds the decoded
        // content, raw the literal as written.
        t.text = TRY(c == '`' ? rawString(i, end) : quotedString(i, end));
        t.raw = src_.substr(i, end - i);
        i = end;
      } else {
        t.type = Tok::Punct;
        bool found = false;
        if (i + 1 < src_.size()) {
          for (const char* op : kTwoCharOps) {
            if (src_[i] == op[0] && src_[i + 1] == op[1]) {
              t.text = op;
              found = true;
              break;
            }
          }
        }
        if (!found) {
          for (const char* p = kOneCharOps; *p; ++p) {
            if (*p == c) {
              t.text = std::string(1, c);
              found = true;
              break;
            }
          }
        }
        if (!found) return fail(errorAt(i, "invalid character"));
        t.raw = src_.substr(i, t.text.size());
        i += t.text.size();
      }
      out.push_back(std::move(t));
    }
  }

  // Line and column start at 1, and columns count bytes, not letters. In "a\nb c" the offset 4 is
  // the c, reported as 2:3.
  std::string errorAt(size_t pos, std::string_view message) const {
    size_t line = 1, col = 1;
    for (size_t k = 0; k < pos && k < src_.size(); ++k) {
      if (src_[k] == '\n') {
        ++line;
        col = 1;
      } else {
        ++col;
      }
    }
    return fmt::format("parsing error: {}:{} {}", line, col, message);
  }

 private:
  // ".5" starts a number only where an operand may start, so that a.0 and
  // $.5 keep their member dots.
  static bool numberMayFollow(const std::vector<Token>& out) {
    if (out.empty()) return true;
    const Token& prev = out.back();
    if (prev.type != Tok::Punct) return false;
    // After one of these the dot must be a member dot: a[0].5 reads member 5 of the element, while
    // (.5 starts the number one half.
    return prev.text != ")" && prev.text != "]" && prev.text != "}" && prev.text != "$" &&
           prev.text != "@" && prev.text != "." && prev.text != "..";
  }

  // Backslashes have no meaning here and line breaks are kept, but carriage returns are dropped,
  // so a text with CRLF line ends gives the same string as one with LF.
  Result<std::string> rawString(size_t start, size_t& end) {
    std::string out;
    for (size_t j = start + 1; j < src_.size(); ++j) {
      if (src_[j] == '`') {
        end = j + 1;
        return out;
      }
      if (src_[j] != '\r') out += src_[j];
    }
    return fail(errorAt(start, "literal not terminated"));
  }

  // Decodes the escapes while copying. A line break inside the quotes counts as an unterminated
  // literal and is reported at the opening quote; a bad escape is reported at its backslash.
  Result<std::string> quotedString(size_t start, size_t& end) {
    const char quote = src_[start];
    std::string out;
    size_t j = start + 1;
    auto bad = [&](size_t at) {
      return fail(errorAt(at, "could not parse string: invalid syntax"));
    };
    while (true) {
      if (j >= src_.size() || src_[j] == '\n')
        return fail(errorAt(start, "literal not terminated"));
      char c = src_[j];
      if (c == quote) {
        end = j + 1;
        return out;
      }
      if (c != '\\') {
        out += c;
        ++j;
        continue;
      }
      if (j + 1 >= src_.size()) return fail(errorAt(start, "literal not terminated"));
      char e = src_[j + 1];
      // j now stands after the escape letter, so j - 2 is the backslash in every error below, as
      // long as j has not moved on.
      j += 2;
      switch (e) {
        case 'a': out += '\a'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'v': out += '\v'; break;
        case '\\': out += '\\'; break;
        case '"':
        case '\'':
          // Only the quote that opened the literal may be escaped; \' inside double quotes is an
          // error.
          if (e != quote) return bad(j - 2);
          out += e;
          break;
        case 'x': {
          if (j + 2 > src_.size() || hexValue(src_[j]) < 0 || hexValue(src_[j + 1]) < 0)
            return bad(j - 2);
          out += static_cast<char>(hexValue(src_[j]) * 16 + hexValue(src_[j + 1]));
          j += 2;
          break;
        }
        case 'u':
        case 'U': {
          size_t n = e == 'u' ? 4 : 8;
          if (j + n > src_.size()) return bad(j - 2);
          uint32_t cp = 0;
          for (size_t k = 0; k < n; ++k) {
            int h = hexValue(src_[j + k]);
            if (h < 0) return bad(j - 2);
            cp = cp * 16 + static_cast<uint32_t>(h);
          }
          if (cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) return bad(j - 2);
          appendUtf8(out, cp);
          j += n;
          break;
        }
        default: {
          // An octal escape has exactly three digits. \101 is 1 * 64 + 0 * 8 + 1 = 65, the letter
          // A, while \400 is 256 and does not fit a byte.
          if (e >= '0' && e <= '7') {
            if (j + 2 > src_.size()) return bad(j - 2);
            int v = e - '0';
            for (size_t k = 0; k < 2; ++k) {
              char d = src_[j + k];
              if (d < '0' || d > '7') return bad(j - 2);
              v = v * 8 + (d - '0');
            }
            if (v > 255) return bad(j - 2);
            out += static_cast<char>(v);
            j += 2;
            break;
          }
          return bad(j - 2);
        }
      }
    }
  }

  std::string_view src_;
};

// A higher level binds tighter; operators of equal level group from the left.
struct OpInfo {
  const char* text;
  BinaryOp op;
  int level;
};

// Unlike in C, & and | bind tighter than comparisons, so a & 1 == 1 means (a & 1) == 1. They also
// share one level with ^, so a | b & c means (a | b) & c. The word operator in is missing here
// because it is lexed as a name; peekBinary adds it.
const OpInfo kBinaryOps[] = {
    {"??", BinaryOp::Coalesce, 0}, {"||", BinaryOp::Or, 20},       {"&&", BinaryOp::And, 21},
    {"==", BinaryOp::Eq, 40},      {"!=", BinaryOp::Ne, 40},       {">", BinaryOp::Gt, 40},
    {">=", BinaryOp::Ge, 40},      {"<", BinaryOp::Lt, 40},        {"<=", BinaryOp::Le, 40},
    {"=~", BinaryOp::Match, 40},   {"!~", BinaryOp::NotMatch, 40}, {"^", BinaryOp::Xor, 60},
    {"&", BinaryOp::BitAnd, 60},   {"|", BinaryOp::BitOr, 60},     {"<<", BinaryOp::Shl, 90},
    {">>", BinaryOp::Shr, 90},     {"+", BinaryOp::Add, 120},      {"-", BinaryOp::Sub, 120},
    {"*", BinaryOp::Mul, 150},     {"/", BinaryOp::Div, 150},      {"%", BinaryOp::Mod, 150},
    {"**", BinaryOp::Pow, 200},
};

// Each parse method starts at the first token of its construct and leaves index_ on the first
// token after it. The lexer and the function table are held by reference and must outlive the
// parser.
class Parser {
 public:
  Parser(const Lexer& lexer, std::vector<Token> tokens, const FunctionTable& functions,
         bool filterMode)
      : lexer_(lexer), tokens_(std::move(tokens)), functions_(functions), filterMode_(filterMode) {}

  // Tokens left after a complete expression are an error, so "1 2" fails at the 2 instead of
  // yielding 1.
  Result<NodePtr> parseWhole() {
    NodePtr node = TRY(parseTernary(0));
    if (peek().type != Tok::End) return fail(unexpected(peek(), "operator"));
    return node;
  }

  Result<std::shared_ptr<const JsonPath>> parseWholePath() {
    if (!isPunct(peek(), "$")) return fail(unexpected(peek(), "JSONPath, expected $"));
    advance();
    auto path = TRY(parsePathTail(true, 0));
    if (peek().type != Tok::End) return fail(unexpected(peek(), "JSONPath"));
    return path;
  }

 private:
  // Looking past the end gives the End token again.
  const Token& peek(size_t ahead = 0) const {
    size_t k = std::min(index_ + ahead, tokens_.size() - 1);
    return tokens_[k];
  }
  // Does not move beyond End. The reference stays valid because the token list is not changed
  // after construction.
  const Token& advance() {
    const Token& t = tokens_[index_];
    if (index_ + 1 < tokens_.size()) ++index_;
    return t;
  }
  static bool isPunct(const Token& t, std::string_view p) {
    return t.type == Tok::Punct && t.text == p;
  }

  std::string unexpected(const Token& t, std::string_view scanning) const {
    std::string what = t.type == Tok::End ? "EOF" : fmt::format("\"{}\"", t.raw);
    return lexer_.errorAt(t.pos, fmt::format("unexpected {} while scanning {}", what, scanning));
  }

  Status expect(std::string_view p, std::string_view scanning) {
    if (!isPunct(peek(), p)) return fail(unexpected(peek(), scanning));
    advance();
    return ok();
  }

  // Guards the recursion itself while the tree does not exist yet. Parentheses build no node, so
  // this is the check that stops a long run of them.
  Status checkDepth(int depth) const {
    if (depth > kMaxDepth) return fail(lexer_.errorAt(peek().pos, "expression nested too deeply"));
    return ok();
  }

  // Every node with children must pass through here. A chain such as 1+1+1 stays at one recursion
  // depth, yet each + puts a new node on top of the last, so only the height reveals how deep a
  // later walk would go.
  Result<NodePtr> finish(NodePtr node) const {
    int h = 0;
    for (const auto& c : node->children) {
      if (c) h = std::max(h, c->height);
    }
    if (node->path) h = std::max(h, node->path->height);
    node->height = h + 1;
    if (node->height > kMaxDepth)
      return fail(lexer_.errorAt(peek().pos, "expression nested too deeply"));
    return node;
  }

  Result<NodePtr> parseTernary(int depth) {
    TRY(checkDepth(depth));
    NodePtr condition = TRY(parseBinary(0, depth));
    if (!isPunct(peek(), "?")) return condition;
    advance();
    auto node = std::make_unique<Node>();
    node->kind = NodeKind::Conditional;
    node->children.push_back(std::move(condition));
    node->children.push_back(TRY(parseTernary(depth + 1)));
    // The else branch is optional, and without it the node has two children instead of three.
    // Branches are conditionals themselves, so a ? b : c ? d : e groups as a ? b : (c ? d : e).
    if (isPunct(peek(), ":")) {
      advance();
      node->children.push_back(TRY(parseTernary(depth + 1)));
    }
    return finish(std::move(node));
  }

  const OpInfo* peekBinary() const {
    const Token& t = peek();
    if (t.type == Tok::Ident && t.text == "in") {
      static const OpInfo in{"in", BinaryOp::In, 40};
      return &in;
    }
    if (t.type != Tok::Punct) return nullptr;
    for (const auto& info : kBinaryOps) {
      if (t.text == info.text) return &info;
    }
    return nullptr;
  }

  // The right operand recurses once per precedence level at most, so the
  // depth only grows with real nesting (parentheses, unary operators,
  // literals, arguments, branches).
  Result<NodePtr> parseBinary(int minLevel, int depth) {
    NodePtr left = TRY(parseUnary(depth));
    while (const OpInfo* info = peekBinary()) {
      // The operator stays unread for a caller further up that accepts its level.
      if (info->level < minLevel) break;
      advance();
      // Asking for one level more groups equal operators from the left. In 10 - 4 - 3 the right
      // side stops at 4, the loop makes (10 - 4) the new left side, and the result is 3. The same
      // holds for **.
      NodePtr right = TRY(parseBinary(info->level + 1, depth));
      auto node = std::make_unique<Node>();
      node->kind = NodeKind::Binary;
      node->binary = info->op;
      node->children.push_back(std::move(left));
      node->children.push_back(std::move(right));
      left = TRY(finish(std::move(node)));
    }
    return left;
  }

  Result<NodePtr> parseUnary(int depth) {
    TRY(checkDepth(depth));
    const Token& t = peek();
    if (t.type == Tok::Punct && (t.text == "-" || t.text == "!" || t.text == "~")) {
      auto node = std::make_unique<Node>();
      node->kind = NodeKind::Unary;
      node->unary = t.text == "-"   ? UnaryOp::Negate
                    : t.text == "!" ? UnaryOp::Not
                                    : UnaryOp::BitNot;
      advance();
      // The operand is again a unary, not a binary expression, so a sign binds tighter than any
      // binary operator: -2 ** 2 is (-2) ** 2.
      node->children.push_back(TRY(parseUnary(depth + 1)));
      return finish(std::move(node));
    }
    return parsePrimary(depth);
  }

  // Leaves have no children and skip finish, keeping the default height of a node.
  static NodePtr constant(Dynamic value) {
    auto node = std::make_unique<Node>();
    node->kind = NodeKind::Constant;
    node->value = std::move(value);
    return node;
  }

  Result<NodePtr> parsePrimary(int depth) {
    const Token t = peek();
    switch (t.type) {
      case Tok::End: return fail(unexpected(t, "operand"));
      case Tok::Number: {
        advance();
        auto v = ParseFloatText(t.text);
        if (!v)
          return fail(
              lexer_.errorAt(t.pos, fmt::format("invalid number {}: value out of range", t.raw)));
        return constant(Dynamic(*v));
      }
      case Tok::String: advance(); return constant(Dynamic(t.text));
      case Tok::Ident: return parseIdent(depth);
      case Tok::Punct: break;
    }
    if (t.text == "(") {
      advance();
      NodePtr inner = TRY(parseTernary(depth + 1));
      TRY(expect(")", "parentheses"));
      return inner;
    }
    if (t.text == "[") {
      advance();
      auto node = std::make_unique<Node>();
      node->kind = NodeKind::ListLiteral;
      if (isPunct(peek(), "]")) {
        advance();
        return finish(std::move(node));
      }
      while (true) {
        // After a comma another element must follow, so [1,] fails on the closing bracket.
        node->children.push_back(TRY(parseTernary(depth + 1)));
        if (isPunct(peek(), ",")) {
          advance();
          continue;
        }
        TRY(expect("]", "JSON array"));
        return finish(std::move(node));
      }
    }
    if (t.text == "{") {
      advance();
      auto node = std::make_unique<Node>();
      node->kind = NodeKind::MapLiteral;
      if (isPunct(peek(), "}")) {
        advance();
        return finish(std::move(node));
      }
      while (true) {
        // Children alternate between key and value. A key may be any expression, but a conditional
        // key takes the first colon as its own else branch.
        node->children.push_back(TRY(parseTernary(depth + 1)));
        TRY(expect(":", "JSON object"));
        node->children.push_back(TRY(parseTernary(depth + 1)));
        if (isPunct(peek(), ",")) {
          advance();
          continue;
        }
        TRY(expect("}", "JSON object"));
        return finish(std::move(node));
      }
    }
    // Outside a filter these two fall through to the operand error, so a plain expression cannot
    // contain a path.
    if (filterMode_ && (t.text == "$" || t.text == "@")) {
      advance();
      auto node = std::make_unique<Node>();
      node->kind = NodeKind::Path;
      node->path = TRY(parsePathTail(t.text == "$", depth + 1));
      return finish(std::move(node));
    }
    return fail(unexpected(t, "operand"));
  }

  Result<NodePtr> parseIdent(int depth) {
    const Token t = advance();
    if (t.text == "true") return constant(Dynamic(true));
    if (t.text == "false") return constant(Dynamic(false));
    if (t.text == "in") return fail(unexpected(t, "operand"));
    if (isPunct(peek(), "(")) {
      // Names are resolved while parsing, so an unknown function fails even in a branch that would
      // not be evaluated. The node keeps a pointer into the table, which must therefore outlive
      // the tree. The number of arguments is not checked here.
      auto found = functions_.find(t.text);
      if (found == functions_.end()) {
        return fail(lexer_.errorAt(t.pos, fmt::format("unknown function {}", t.text)));
      }
      advance();
      auto node = std::make_unique<Node>();
      node->kind = NodeKind::Call;
      node->name = t.text;
      node->function = &found->second;
      if (isPunct(peek(), ")")) {
        advance();
        return finish(std::move(node));
      }
      while (true) {
        node->children.push_back(TRY(parseTernary(depth + 1)));
        if (isPunct(peek(), ",")) {
          advance();
          continue;
        }
        TRY(expect(")", "function arguments"));
        return finish(std::move(node));
      }
    }
    auto node = std::make_unique<Node>();
    node->kind = NodeKind::Parameter;
    node->name = t.text;
    // Each access step becomes a child in order: a.b[0] is the parameter a with the children "b"
    // and 0. A dotted member is stored as text, even when it is a number or a word such as true;
    // brackets may hold any expression.
    while (true) {
      if (isPunct(peek(), ".")) {
        advance();
        const Token& key = peek();
        if (key.type != Tok::Ident && key.type != Tok::Number)
          return fail(unexpected(key, "member name"));
        node->children.push_back(constant(Dynamic(key.text)));
        advance();
      } else if (isPunct(peek(), "[")) {
        advance();
        node->children.push_back(TRY(parseTernary(depth + 1)));
        TRY(expect("]", "index"));
      } else {
        break;
      }
    }
    return finish(std::move(node));
  }

  Result<int64_t> parseInteger() {
    bool negative = false;
    if (isPunct(peek(), "-")) {
      negative = true;
      advance();
    }
    const Token t = peek();
    if (t.type != Tok::Number) return fail(unexpected(t, "JSONPath index"));
    int64_t v = 0;
    auto [ptr, ec] = std::from_chars(t.text.data(), t.text.data() + t.text.size(), v);
    // from_chars has to use up the whole token, which turns away 1.5 and 1e3, and it reports
    // values beyond 64 bits. v is not negative here, so the negation below cannot overflow.
    if (ec != std::errc() || ptr != t.text.data() + t.text.size()) {
      return fail(lexer_.errorAt(t.pos, fmt::format("invalid JSONPath index {}", t.raw)));
    }
    advance();
    return negative ? -v : v;
  }

  Result<PathItem> parseIndexOrSlice() {
    PathItem item;
    std::optional<int64_t> first;
    if (!isPunct(peek(), ":")) first = TRY(parseInteger());
    if (!isPunct(peek(), ":")) {
      item.type = PathItem::Type::Index;
      // first is set here: it is skipped only when a colon comes next, and that case goes on to
      // the slice.
      item.index = *first;
      return item;
    }
    // Bounds that are not written stay untouched: [:2] sets only the end, [::-1] only the step. A
    // step of 0 is accepted here and refused during selection.
    item.type = PathItem::Type::Slice;
    item.start = first;
    advance();
    if (!isPunct(peek(), ":") && !isPunct(peek(), ",") && !isPunct(peek(), "]"))
      item.end = TRY(parseInteger());
    if (isPunct(peek(), ":")) {
      advance();
      if (!isPunct(peek(), ",") && !isPunct(peek(), "]")) item.step = TRY(parseInteger());
    }
    return item;
  }

  // Called with the opening bracket already read; reads through the closing one. A wildcard or a
  // filter must stand alone, only names, indexes and slices can be joined by commas.
  Status parseBracket(PathSegment& segment, int depth) {
    if (isPunct(peek(), "*")) {
      advance();
      segment.type = PathSegment::Type::Wildcard;
      return expect("]", "JSONPath");
    }
    if (isPunct(peek(), "?")) {
      advance();
      TRY(expect("(", "JSONPath filter"));
      bool saved = filterMode_;
      filterMode_ = true;
      // The result is not passed through TRY, so the mode is restored on failure too. Restoring
      // the saved value instead of false keeps $ and @ valid in the outer filter after an inner
      // one ends.
      auto filter = parseTernary(depth + 1);
      filterMode_ = saved;
      if (!filter) return fail(filter.error());
      segment.type = PathSegment::Type::Filter;
      segment.filter = std::move(*filter);
      TRY(expect(")", "JSONPath filter"));
      return expect("]", "JSONPath");
    }
    segment.type = PathSegment::Type::Items;
    while (true) {
      const Token t = peek();
      if (t.type == Tok::String) {
        advance();
        PathItem item;
        item.name = t.text;
        segment.items.push_back(std::move(item));
      } else {
        segment.items.push_back(TRY(parseIndexOrSlice()));
      }
      if (isPunct(peek(), ",")) {
        advance();
        continue;
      }
      return expect("]", "JSONPath");
    }
  }

  // Reads what follows $ or @ and stops at the first token that is no dot or bracket. In @.price *
  // 2 the star has no dot before it, so it is left for parseBinary as a multiplication.
  Result<std::shared_ptr<const JsonPath>> parsePathTail(bool fromRoot, int depth) {
    TRY(checkDepth(depth));
    auto path = std::make_shared<JsonPath>();
    path->fromRoot = fromRoot;
    while (true) {
      PathSegment segment;
      if (isPunct(peek(), "..")) {
        segment.recursive = true;
      } else if (!isPunct(peek(), ".") && !isPunct(peek(), "[")) {
        break;
      }
      const Token lead = advance();
      if (lead.text == "[") {
        TRY(parseBracket(segment, depth + 1));
      } else if (isPunct(peek(), "*")) {
        advance();
        segment.type = PathSegment::Type::Wildcard;
      } else if (segment.recursive && isPunct(peek(), "[")) {
        // Only .. may be followed by a bracket; $..[0] is accepted and $.[0] is not.
        advance();
        TRY(parseBracket(segment, depth + 1));
      } else if (peek().type == Tok::Ident || peek().type == Tok::Number) {
        PathItem item;
        item.name = peek().text;
        segment.items.push_back(std::move(item));
        advance();
      } else {
        return fail(unexpected(peek(), "JSONPath member"));
      }
      // Only a path made of single names and indexes yields a bare value. One segment of another
      // kind makes the whole result a list, so $..book[2].title gives a list with one title.
      if (segment.recursive || segment.type != PathSegment::Type::Items ||
          segment.items.size() > 1 ||
          (segment.items.size() == 1 && segment.items[0].type == PathItem::Type::Slice)) {
        path->multiple = true;
      }
      // Carries the filter's height up to the Path node, where finish adds it in, so filters
      // nested in filters count toward the same limit.
      if (segment.filter) path->height = std::max(path->height, segment.filter->height);
      path->segments.push_back(std::move(segment));
    }
    return std::shared_ptr<const JsonPath>(std::move(path));
  }

  const Lexer& lexer_;
  std::vector<Token> tokens_;
  size_t index_ = 0;
  const FunctionTable& functions_;
  // True only while a filter is being read; both entry points below start with false.
  bool filterMode_;
};

// Counts bytes, and a text of exactly the maximum passes. It runs before the lexer, so the token
// list is bounded as well.
Status checkLength(std::string_view text) {
  if (text.size() > kMaxExpressionBytes) {
    return failf("expression too long: {} bytes, at most {}", text.size(), kMaxExpressionBytes);
  }
  return ok();
}

}  // namespace

Result<NodePtr> ParseExpression(std::string_view text, const FunctionTable& functions) {
  TRY(checkLength(text));
  Lexer lexer(text);
  auto tokens = TRY(lexer.run());
  Parser parser(lexer, std::move(tokens), functions, false);
  return parser.parseWhole();
}

// The leading $ is read by parseWholePath itself and needs no filter mode. The function table
// serves calls inside filters and must outlive the returned path.
Result<std::shared_ptr<const JsonPath>> ParseJsonPath(std::string_view text,
                                                      const FunctionTable& filterFunctions) {
  TRY(checkLength(text));
  Lexer lexer(text);
  auto tokens = TRY(lexer.run());
  Parser parser(lexer, std::move(tokens), filterFunctions, false);
  return parser.parseWholePath();
}

}  // namespace zorian::evaluator
