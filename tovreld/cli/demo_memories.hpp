#pragma once
// The built-in sample memories that `tovrel demo` seeds.
#include <array>
#include <string>
#include <vector>

namespace tovrel {

struct DemoSample {
  std::string content;
  std::string layer;   // "episodic", "semantic" or "imagined"
  std::string source;  // a source-kind database name
  std::array<std::string, 2> tags;
  bool operator==(const DemoSample&) const = default;
};

// The 25 samples, always the same, in the same order. The first one's content marks a vault
// the demo has seeded already.
std::vector<DemoSample> demo_memories();

}  // namespace tovrel
