#include "core/json/raw.h"

#include <cstring>

namespace ostrel::json {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skipSpace(std::string_view t, size_t i) {
  while (i < t.size() && isSpace(t[i])) i++;
  return i;
}

// i is at an opening quote; returns the index just past the closing quote, or
// npos when the string does not end. A quote closes the string unless an odd
// run of backslashes stands right before it (every escape is a backslash and
// one character, or a "u" and four hex digits), so the scan jumps from quote
// to quote with memchr: a string of a few hundred kilobytes (a frame's image)
// costs about what copying it would.
size_t skipString(std::string_view t, size_t i) {
  const char* p = t.data();
  const size_t open = i;
  for (i++; i < t.size();) {
    const void* q = std::memchr(p + i, '"', t.size() - i);
    if (!q) return std::string_view::npos;
    size_t at = static_cast<size_t>(static_cast<const char*>(q) - p);
    size_t run = 0;
    while (at - run > open + 1 && p[at - run - 1] == '\\') run++;
    if (run % 2 == 0) return at + 1;
    i = at + 1;
  }
  return std::string_view::npos;
}

// i is at the first byte of a value; returns the index just past it, or npos.
// Containers are skipped by counting brackets outside strings, so the scan is
// iterative and nesting depth costs no stack.
size_t skipValue(std::string_view t, size_t i) {
  if (i >= t.size()) return std::string_view::npos;
  char c = t[i];
  if (c == '"') return skipString(t, i);
  if (c == '{' || c == '[') {
    size_t depth = 0;
    while (i < t.size()) {
      char d = t[i];
      if (d == '"') {
        i = skipString(t, i);
        if (i == std::string_view::npos) return i;
        continue;
      }
      if (d == '{' || d == '[') {
        depth++;
      } else if (d == '}' || d == ']') {
        if (--depth == 0) return i + 1;
      }
      i++;
    }
    return std::string_view::npos;
  }
  // number, true, false, null
  size_t start = i;
  while (i < t.size() && !isSpace(t[i]) && t[i] != ',' && t[i] != '}' && t[i] != ']') i++;
  return i == start ? std::string_view::npos : i;
}

// Compares a quoted key (quotes included) with name. Keys without escapes are
// compared directly; the rare escaped one is unescaped by the parser.
bool keyEquals(std::string_view quoted, std::string_view name) {
  std::string_view inner = quoted.substr(1, quoted.size() - 2);
  if (inner.find('\\') == std::string_view::npos) return inner == name;
  auto v = parse(quoted);
  return v && v->is_string() && v->get_ref<const std::string&>() == name;
}

bool plainKey(std::string_view k) {
  for (unsigned char c : k) {
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') return false;
  }
  return true;
}

}  // namespace

std::optional<std::string_view> rawMember(std::string_view t, std::string_view name) {
  constexpr size_t npos = std::string_view::npos;
  size_t i = skipSpace(t, 0);
  if (i >= t.size() || t[i] != '{') return std::nullopt;
  i = skipSpace(t, i + 1);
  if (i < t.size() && t[i] == '}') return std::nullopt;
  std::optional<std::string_view> found;
  while (i < t.size()) {
    if (t[i] != '"') return std::nullopt;
    size_t keyEnd = skipString(t, i);
    if (keyEnd == npos) return std::nullopt;
    std::string_view key = t.substr(i, keyEnd - i);
    i = skipSpace(t, keyEnd);
    if (i >= t.size() || t[i] != ':') return std::nullopt;
    size_t start = skipSpace(t, i + 1);
    size_t end = skipValue(t, start);
    if (end == npos) return std::nullopt;
    if (keyEquals(key, name)) found = t.substr(start, end - start);
    i = skipSpace(t, end);
    if (i >= t.size()) return std::nullopt;
    if (t[i] == '}') return found;
    if (t[i] != ',') return std::nullopt;
    i = skipSpace(t, i + 1);
  }
  return std::nullopt;
}

bool wellFormed(std::string_view text) {
  // As in parse(): the reference lexer stops at a NUL byte as if the text
  // ended there.
  return text.find('\0') == std::string_view::npos && Value::accept(text.begin(), text.end());
}

void ObjectWriter::key(std::string_view k) {
  if (out_.size() > 1) out_ += ',';
  if (plainKey(k)) {
    out_ += '"';
    out_ += k;
    out_ += '"';
  } else {
    out_ += dump(Value(std::string(k)));
  }
  out_ += ':';
}

ObjectWriter& ObjectWriter::put(std::string_view k, const Value& v) {
  key(k);
  out_ += dump(v);
  return *this;
}

ObjectWriter& ObjectWriter::putRaw(std::string_view k, std::string_view raw) {
  key(k);
  out_ += raw;
  return *this;
}

ObjectWriter& ObjectWriter::putPlainString(std::string_view k, std::string_view s) {
  key(k);
  out_.reserve(out_.size() + s.size() + 3);
  out_ += '"';
  out_ += s;
  out_ += '"';
  return *this;
}

std::string ObjectWriter::finish() {
  out_ += '}';
  std::string s;
  s.swap(out_);
  out_.push_back('{');
  return s;
}

namespace {

// Drops white space outside strings; strings pass through `onString`.
template <typename F>
std::string compactWith(std::string_view text, F onString) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '"') {
      size_t end = skipString(text, i);
      if (end == std::string_view::npos) end = text.size();
      onString(out, text.substr(i, end - i));
      i = end;
    } else {
      if (!isSpace(text[i])) out += text[i];
      i++;
    }
  }
  return out;
}

}  // namespace

std::string compact(std::string_view text) {
  return compactWith(text, [](std::string& out, std::string_view s) { out.append(s); });
}

std::string normalise(std::string_view text) {
  // Inside a string token of well-formed text these bytes stand only for
  // themselves (never after a backslash), so htmlSafe's rewrite is exact.
  return compactWith(text, [](std::string& out, std::string_view s) { out += htmlSafe(std::string(s)); });
}

}  // namespace ostrel::json
