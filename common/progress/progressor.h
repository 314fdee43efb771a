// Sources of progress that bars watch.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace common::progress {

class Progressor {
 public:
  virtual ~Progressor() = default;
  // (total, done).
  virtual std::pair<int64_t, int64_t> Progress() = 0;
};

// A counter that workers advance while a render thread reads it.
class countProgressor : public Progressor {
 public:
  explicit countProgressor(int64_t max) : max_(max) {}

  std::pair<int64_t, int64_t> Progress() override {
    std::lock_guard lock(mu_);
    return {max_, current_};
  }
  void Inc(int64_t n) {
    std::lock_guard lock(mu_);
    current_ += n;
  }
  void Set(int64_t n) {
    std::lock_guard lock(mu_);
    current_ = n;
  }

 private:
  int64_t max_;
  int64_t current_ = 0;
  std::mutex mu_;
};

inline std::shared_ptr<countProgressor> CreateCountProgressor(int64_t total) {
  return std::make_shared<countProgressor>(total);
}

}  // namespace common::progress
