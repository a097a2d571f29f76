/*
 * Appends the entries to one string in the order given, and gives up the whole body at the first
 * time that cannot be written, so a caller never receives a truncated array.
 */
#include "internal/files/listing.hpp"

#include "internal/files/times.hpp"
#include "internal/jsonx/encode.hpp"

namespace quorvane::files {

std::optional<std::string> encodeListing(const std::vector<ListingEntry>& entries) {
  std::string out = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const ListingEntry& e = entries[i];
    auto modified = rfc3339Local(e.modified);
    if (!modified) return std::nullopt;
    if (i != 0) out.push_back(',');
    out += "{\"directory\":";
    out += e.directory ? "true" : "false";
    out += ",\"modified\":";
    jsonx::appendQuoted(out, *modified);
    out += ",\"name\":";
    jsonx::appendQuoted(out, e.name);
    out += ",\"size\":";
    out += std::to_string(e.size);
    out += ",\"symlink\":";
    out += e.symlink ? "true" : "false";
    out.push_back('}');
  }
  // With no entries the body is just "[]" and the line feed.
  out += "]\n";
  return out;
}

}  // namespace quorvane::files
