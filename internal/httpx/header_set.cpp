#include "internal/httpx/header_set.hpp"

namespace quorvane::httpx {

namespace {

bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace

bool validHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

std::string canonicalHeaderKey(std::string_view name) {
  if (!validHeaderName(name)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

std::string cleanHeaderValue(std::string_view value) {
  std::string out(value);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  auto first = out.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  auto last = out.find_last_not_of(" \t");
  return out.substr(first, last - first + 1);
}

void HeaderSet::add(std::string_view name, std::string value) {
  map_[canonicalHeaderKey(name)].push_back(std::move(value));
}

void HeaderSet::set(std::string_view name, std::string value) {
  auto& v = map_[canonicalHeaderKey(name)];
  v.clear();
  v.push_back(std::move(value));
}

void HeaderSet::del(std::string_view name) {
  auto it = map_.find(canonicalHeaderKey(name));
  if (it != map_.end()) map_.erase(it);
}

std::string HeaderSet::get(std::string_view name) const {
  auto* v = values(name);
  return v && !v->empty() ? v->front() : std::string();
}

const std::vector<std::string>* HeaderSet::values(std::string_view name) const {
  auto it = map_.find(canonicalHeaderKey(name));
  return it == map_.end() ? nullptr : &it->second;
}

bool HeaderSet::has(std::string_view name) const { return values(name) != nullptr; }

std::size_t HeaderSet::size() const {
  std::size_t n = 0;
  for (const auto& [name, vals] : map_) {
    n += name.size();
    for (const auto& v : vals) n += v.size();
  }
  return n;
}

}  // namespace quorvane::httpx
