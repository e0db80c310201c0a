#include "json/rpc.h"

#include <vector>

#include "json/json.h"

namespace dudave::json {

namespace {

// A single pass over one message that checks the JSON grammar of the whole
// text and keeps what the bridge needs of the top-level object: the decoded
// "method" and the byte span of "id". Nothing else is built, so a message
// costs time linear in its length at any nesting depth, and an id that no
// number or string type could hold (1E400, a lone surrogate escape, 23
// digits) is still an id: the agent matches answers by the bytes it sent.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  RpcID message() {
    RpcID r;
    // A byte order mark may open the text, as the JSON parser allows.
    if (s_.starts_with("\xEF\xBB\xBF")) i_ = 3;
    ws();
    if (!eat('{')) return {};
    ws();
    if (!eat('}')) {
      for (;;) {
        std::string key;
        if (!string(&key)) return {};
        ws();
        if (!eat(':')) return {};
        ws();
        const size_t start = i_;
        if (keyIs(key, "method")) {
          if (peek() == '"') {
            std::string m;
            if (!string(&m)) return {};
            r.method = sanitizeUtf8(m);
          } else if (!literal("null")) {  // null leaves the method as it was
            return {};                    // a method that is not a string: no message
          }
        } else {
          if (!value()) return {};
          // The later id wins, a null one included.
          if (keyIs(key, "id"))
            r.id = s_.substr(start, i_ - start) == "null"
                       ? std::nullopt
                       : std::optional<std::string>(sanitizeUtf8(s_.substr(start, i_ - start)));
        }
        ws();
        if (eat('}')) break;
        if (!eat(',')) return {};
        ws();
      }
    }
    ws();
    if (i_ != s_.size()) return {};
    return r;
  }

 private:
  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  bool eat(char c) {
    if (i_ < s_.size() && s_[i_] == c) return ++i_, true;
    return false;
  }
  void ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }
  bool digits() {
    const size_t from = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    return i_ > from;
  }
  bool number() {
    eat('-');
    if (!eat('0') && !(peek() >= '1' && peek() <= '9' && digits())) return false;
    if (eat('.') && !digits()) return false;
    if (eat('e') || eat('E')) {
      if (!eat('+')) eat('-');
      if (!digits()) return false;
    }
    return true;
  }

  int hex4() {
    if (s_.size() - i_ < 4) return -1;
    int v = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[i_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= c - '0';
      else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
      else return -1;
    }
    return v;
  }
  static void appendUtf8(std::string& out, uint32_t cp) {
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

  // A string at the cursor, decoded into `out` when given. Bytes that are not
  // UTF-8 pass as they are (the caller replaces them); an escaped surrogate
  // without its other half reads as U+FFFD.
  bool string(std::string* out) {
    if (!eat('"')) return false;
    for (;;) {
      if (i_ >= s_.size()) return false;
      const auto c = static_cast<unsigned char>(s_[i_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') {
        if (out) *out += static_cast<char>(c);
        continue;
      }
      if (i_ >= s_.size()) return false;
      const char e = s_[i_++];
      char plain = 0;
      switch (e) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': break;
        default: return false;
      }
      if (plain) {
        if (out) *out += plain;
        continue;
      }
      int cp = hex4();
      if (cp < 0) return false;
      if (cp >= 0xD800 && cp <= 0xDBFF && s_.substr(i_, 2) == "\\u") {
        const size_t mark = i_;
        i_ += 2;
        const int lo = hex4();
        if (lo < 0) return false;
        if (lo >= 0xDC00 && lo <= 0xDFFF) cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        else i_ = mark;  // the next escape stands on its own
      }
      if (out) appendUtf8(*out, cp >= 0xD800 && cp <= 0xDFFF ? 0xFFFD : static_cast<uint32_t>(cp));
    }
  }

  // One value of any depth, checked and skipped. The open containers are a
  // stack of their closing brackets, not a recursion, so a tool call's
  // parameters may nest as deep as the line is long.
  bool value() {
    std::vector<char> open;
    for (;;) {
      // A value starts here.
      ws();
      bool done = true;
      switch (peek()) {
        case '{':
          ++i_;
          ws();
          if (!eat('}')) {
            open.push_back('}');
            if (!memberKey()) return false;
            done = false;
          }
          break;
        case '[':
          ++i_;
          ws();
          if (!eat(']')) {
            open.push_back(']');
            done = false;
          }
          break;
        case '"':
          if (!string(nullptr)) return false;
          break;
        case 't':
          if (!literal("true")) return false;
          break;
        case 'f':
          if (!literal("false")) return false;
          break;
        case 'n':
          if (!literal("null")) return false;
          break;
        default:
          if (!number()) return false;
      }
      if (!done) continue;
      // A value ended: close what it ends, or go on to the next element.
      for (;;) {
        if (open.empty()) return true;
        ws();
        if (eat(open.back())) {
          open.pop_back();
          continue;
        }
        if (!eat(',')) return false;
        if (open.back() == '}' && !memberKey()) return false;
        break;
      }
    }
  }
  bool memberKey() {
    ws();
    if (!string(nullptr)) return false;
    ws();
    return eat(':');
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

RpcID rpcID(std::string_view text) { return Scanner(text).message(); }

std::string rpcError(std::string_view id, std::string_view message) {
  return R"({"error":{"code":-32000,"message":)" + encode(Value(std::string(message))) + R"(},"id":)" +
         std::string(id) + R"(,"jsonrpc":"2.0"})";
}

}  // namespace dudave::json
