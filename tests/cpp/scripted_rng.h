// scripted_rng.h: a random source that replays given draws, for exact
// sequences.
#ifndef TESSEL_TESTS_SCRIPTED_RNG_H
#define TESSEL_TESTS_SCRIPTED_RNG_H

#include <deque>
#include <stdexcept>

#include "engine/rng.h"

namespace tessel_test {

/// Replays scripted normal and uniform draws and counts them. Running out of
/// script is a test failure, reported as an exception.
class ScriptedRng : public tessel::RngBase {
 public:
  ScriptedRng() = default;
  ScriptedRng(std::deque<double> normals, std::deque<double> uniforms)
      : normals_(normals), uniforms_(uniforms) {}

  double normal() override {
    ++normal_draws;
    if (normals_.empty()) {
      if (repeat_) return normal_value_;
      throw std::runtime_error("normal script exhausted");
    }
    double z = normals_.front();
    normals_.pop_front();
    return z;
  }
  double uniform() override {
    ++uniform_draws;
    if (uniforms_.empty()) {
      if (repeat_) return uniform_value_;
      throw std::runtime_error("uniform script exhausted");
    }
    double u = uniforms_.front();
    uniforms_.pop_front();
    return u;
  }

  void push_normals(std::initializer_list<double> zs) {
    normals_.insert(normals_.end(), zs);
  }
  void push_uniforms(std::initializer_list<double> us) {
    uniforms_.insert(uniforms_.end(), us);
  }
  /// Makes every later draw the same value (for long runs).
  void repeat(double normal, double uniform) {
    repeat_ = true;
    normal_value_ = normal;
    uniform_value_ = uniform;
  }

  int normal_draws = 0;
  int uniform_draws = 0;

 private:
  std::deque<double> normals_;
  std::deque<double> uniforms_;
  bool repeat_ = false;
  double normal_value_ = 0.0;
  double uniform_value_ = 0.5;
};

}  // namespace tessel_test

#endif
