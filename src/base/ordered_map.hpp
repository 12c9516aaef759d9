/*
 * Keeps the entries in a vector, which gives the iteration order, and beside it a hash index from
 * each key to its position there. Every change must leave the two in step, because find() and
 * set() use the stored position unchecked.
 */
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kiv {

// A string-keyed map that keeps insertion order: setting an existing key keeps
// its place, removing and adding again moves it to the end.
template <class V>
class OrderedMap {
 public:
  using Entry = std::pair<std::string, V>;

  // The pointer goes stale once set() adds a key, or remove() or clear() runs.
  const V* find(const std::string& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &entries_[it->second].second;
  }

  void set(const std::string& key, V value) {
    auto it = index_.find(key);
    if (it != index_.end()) {
      entries_[it->second].second = std::move(value);
      return;
    }
    // The size before the append is the new entry's position.
    index_.emplace(key, entries_.size());
    entries_.emplace_back(key, std::move(value));
  }

  bool remove(const std::string& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return false;
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(it->second));
    index_.erase(it);
    // Erasing moved the later entries down by one, so positions are written anew; removal takes
    // linear time.
    for (std::size_t i = 0; i < entries_.size(); ++i) index_[entries_[i].first] = i;
    return true;
  }

  void clear() {
    entries_.clear();
    index_.clear();
  }

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

 private:
  std::vector<Entry> entries_;
  std::unordered_map<std::string, std::size_t> index_;
};

}  // namespace kiv
