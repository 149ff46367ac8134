// What a large line says it is, read from its text without decoding the rest of it.

#include "bridge/internal.h"

namespace brannox::bridge {

namespace {

bool json_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

std::size_t skip_space(std::string_view t, std::size_t i) {
  while (i < t.size() && json_space(t[i])) ++i;
  return i;
}

// Past the string that opens at i.
std::size_t string_end(std::string_view t, std::size_t i) {
  for (++i; i < t.size() && t[i] != '"'; ++i) {
    if (t[i] == '\\') ++i;
  }
  return i + 1;
}

// Past the value that begins at i. The text is valid JSON: only strings and brackets matter.
std::size_t value_end(std::string_view t, std::size_t i) {
  if (i >= t.size()) return i;
  if (t[i] == '"') return string_end(t, i);
  if (t[i] != '{' && t[i] != '[') {
    while (i < t.size() && !json_space(t[i]) && t[i] != ',' && t[i] != '}' && t[i] != ']') ++i;
    return i;
  }
  std::size_t depth = 0;
  while (i < t.size()) {
    const char c = t[i];
    if (c == '"') {
      i = string_end(t, i);
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    if ((c == '}' || c == ']') && --depth == 0) return i + 1;
    ++i;
  }
  return i;
}

// Each member of the object text t (valid JSON): its key and its value's text, in order.
template <typename F>
void each_member(std::string_view t, F&& f) {
  std::size_t i = skip_space(t, 0) + 1;
  for (;;) {
    i = skip_space(t, i);
    if (i >= t.size() || t[i] == '}') return;
    if (t[i] == ',') {
      ++i;
      continue;
    }
    const std::size_t key_end = string_end(t, i);
    auto key = jsonx::Decode(t.substr(i, key_end - i));
    i = skip_space(t, skip_space(t, key_end) + 1);  // past the colon
    const std::size_t end = value_end(t, i);
    if (key.ok() && key->AsString()) f(*key->AsString(), t.substr(i, end - i));
    i = end;
  }
}

void set_decoded(jsonx::Object& o, const std::string& key, std::string_view text) {
  if (auto v = jsonx::Decode(text); v.ok()) o.Set(key, *v);
}

}  // namespace

jsonx::Object shellOf(std::string_view text) {
  // A repeated key keeps its first place and its last value, as Decode does.
  jsonx::Object shell = jsonx::NewObject();
  each_member(text, [&](const std::string& key, std::string_view value) {
    if (key == "jsonrpc" || key == "id" || key == "method") set_decoded(shell, key, value);
    if (key != "params") return;
    if (value.empty() || value[0] != '{') {
      shell.Set("params", nullptr);
      return;
    }
    jsonx::Object params = jsonx::NewObject();
    each_member(value, [&](const std::string& k, std::string_view v) {
      if (k == "name" || k == "cursor") set_decoded(params, k, v);
    });
    shell.Set("params", params);
  });
  return shell;
}

}  // namespace brannox::bridge
