#pragma once
// Native objects that pages hold by a numeric id (an image made from bytes, say) until they close
// them. Usable from any thread.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <typeindex>

namespace host {

class ResourceTable {
 public:
  template <typename T>
  std::uint32_t add(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    auto rid = next_++;
    entries_.emplace(rid, Entry{std::type_index(typeid(T)), std::move(value)});
    return rid;
  }
  // The object of that id and type, or null.
  template <typename T>
  std::shared_ptr<T> get(std::uint32_t rid) const {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(rid);
    if (found == entries_.end() || found->second.type != std::type_index(typeid(T))) return nullptr;
    return std::static_pointer_cast<T>(found->second.value);
  }
  // False when no object has that id.
  bool close(std::uint32_t rid) {
    std::lock_guard lock(mutex_);
    return entries_.erase(rid) > 0;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }

 private:
  struct Entry {
    std::type_index type;
    std::shared_ptr<void> value;
  };
  mutable std::mutex mutex_;
  std::map<std::uint32_t, Entry> entries_;
  std::uint32_t next_ = 1;
};

}  // namespace host
