/*
 * Collects gallery entries in registration order, duplicates included.
 */
#include "gallery.h"

namespace pv::screenshots {
namespace {

std::vector<GalleryEntry>& registry() {
  // Built on first call, so static initialisers may register in any order.
  static std::vector<GalleryEntry> all;
  return all;
}

}  // namespace

bool register_entry(GalleryEntry entry) {
  registry().push_back(std::move(entry));
  return true;
}

const std::vector<GalleryEntry>& entries() { return registry(); }

}  // namespace pv::screenshots
