/*
 * Keeps a set of borrowed names as a list plus a table of packed words, and sizes the dense
 * parameter arrays to the symbol table. Insertions and lookups first call fill, so names that
 * keep_all only noted are in the table before it is read or changed. The const methods can do this
 * because the list and the table are mutable. A table word holds a hash tag and a list position,
 * so growing moves words without hashing names again.
 */
#include "kivo_flat/flat/connect.hpp"

#include <algorithm>
#include <functional>

namespace kivo_flat::flat::connect {

namespace {
uint32_t name_tag(std::string_view name) {
  return static_cast<uint32_t>(std::hash<std::string_view>{}(name) >> 32);
}
}  // namespace

void InstanceNames::reserve(size_t n) {
  fill();
  grow(n);
}

void InstanceNames::grow(size_t n) const {
  names_.reserve(n);
  // The capacity must stay a power of two, since probing masks with cap - 1: 12 names fit 16
  // slots, 13 need 32.
  size_t cap = slots_.empty() ? 16 : slots_.size();
  while (n * 4 > cap * 3) cap *= 2;
  if (cap == slots_.size()) return;
  std::vector<uint64_t> bigger(cap, 0);
  const size_t mask = cap - 1;
  for (const uint64_t slot : slots_) {
    if (slot == 0) continue;
    size_t i = static_cast<uint32_t>(slot >> 32) & mask;
    while (bigger[i] != 0) i = (i + 1) & mask;
    bigger[i] = slot;
  }
  slots_.swap(bigger);
}

bool InstanceNames::insert(std::string_view name) {
  fill();
  return insert_name(name);
}

bool InstanceNames::insert_name(std::string_view name) const {
  // Growing before the probe keeps a free slot to end it; the first insertion into an empty table
  // asks for 8 names and gets 16 slots.
  if ((names_.size() + 1) * 4 > slots_.size() * 3) grow(std::max<size_t>(names_.size() * 2, 8));
  const uint32_t tag = name_tag(name);
  const size_t mask = slots_.size() - 1;
  size_t i = tag & mask;
  for (; slots_[i] != 0; i = (i + 1) & mask) {
    if (static_cast<uint32_t>(slots_[i] >> 32) == tag && names_[static_cast<uint32_t>(slots_[i]) - 1] == name)
      return false;
  }
  slots_[i] = (static_cast<uint64_t>(tag) << 32) | (names_.size() + 1);
  names_.push_back(name);
  return true;
}

void InstanceNames::keep_all(const kivo_hir::Model& model) {
  fill();
  all_of_ = &model;
  unfilled_ = &model;
}

void InstanceNames::fill_from_model() const {
  const kivo_hir::Model& model = *unfilled_;
  unfilled_ = nullptr;
  grow(names_.size() + model.instances.size());
  for (const auto& inst : model.instances) insert_name(inst.name);
}

bool InstanceNames::contains(std::string_view name) const {
  fill();
  if (slots_.empty()) return false;
  const uint32_t tag = name_tag(name);
  const size_t mask = slots_.size() - 1;
  for (size_t i = tag & mask; slots_[i] != 0; i = (i + 1) & mask) {
    if (static_cast<uint32_t>(slots_[i] >> 32) == tag && names_[static_cast<uint32_t>(slots_[i]) - 1] == name)
      return true;
  }
  return false;
}

void sync_env(const types::Flat& flat, std::vector<double>& values, std::vector<uint64_t>& words) {
  const size_t n = flat.symbols.size();
  if (values.size() != n) {
    values.assign(n, 0.0);
    for (const auto& [sym, v] : flat.params) {
      if (sym.value < n) values[sym.value] = v;
    }
  }
  if (words.size() != n) words.assign(n, 0);
}

}  // namespace kivo_flat::flat::connect
