#pragma once
// Counts the heap allocations the current thread makes while a counter is alive.
namespace tesk::audio::testing {

class AllocationCounter {
 public:
  AllocationCounter();
  ~AllocationCounter();
  AllocationCounter(const AllocationCounter&) = delete;
  AllocationCounter& operator=(const AllocationCounter&) = delete;
  int count() const;
};

}  // namespace tesk::audio::testing
