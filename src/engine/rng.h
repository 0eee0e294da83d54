// rng.h: the random source every proposal and acceptance test draws from.
#ifndef TESSEL_ENGINE_RNG_H
#define TESSEL_ENGINE_RNG_H

namespace tessel {

/// Abstract random source: a standard normal and a uniform on (0, 1).
class RngBase {
 public:
  virtual double normal() = 0;
  virtual double uniform() = 0;

 protected:
  // Never deleted through the base: sources are members or locals.
  ~RngBase() = default;
};

}  // namespace tessel

#endif
