#pragma once
// The steps of the mount's model-based random tests, shared by the node-layer and the
// kernel versions: drawn from a seed, decided against the state when they run, so that
// any subsequence of a sequence is a sequence too (which shrinking relies on).
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace testsupport {

struct ModelStep {
  int kind;
  unsigned a, b, c;
};
inline constexpr int kModelKinds = 15;  // the last one changes the link

inline std::string Describe(const ModelStep& s) {
  static const char* names[kModelKinds] = {"open-create", "open",  "write", "pwrite", "truncate",
                                           "ftruncate",   "fsync", "close", "rename", "unlink",
                                           "mkdir",       "rmdir", "read",  "stat",   "link"};
  return std::string(names[s.kind]) + "(" + std::to_string(s.a) + "," + std::to_string(s.b) + "," +
         std::to_string(s.c) + ")";
}

inline std::vector<ModelStep> DrawSteps(std::uint64_t seed, int count) {
  std::mt19937_64 rng(seed);
  std::vector<ModelStep> steps;
  for (int i = 0; i < count; ++i) {
    // The link changes seldom, so that each state lasts a few steps.
    int kind = static_cast<int>(rng() % (kModelKinds + 6));
    if (kind >= kModelKinds - 1)
      kind = kind == kModelKinds + 5 ? kModelKinds - 1 : static_cast<int>(rng() % (kModelKinds - 1));
    steps.push_back({kind, static_cast<unsigned>(rng()), static_cast<unsigned>(rng()), static_cast<unsigned>(rng())});
  }
  return steps;
}

// The shortest subsequence found that still fails (`fails` runs one): whole chunks first,
// then single steps.
inline std::vector<ModelStep> ShrinkSteps(std::vector<ModelStep> steps,
                                          const std::function<bool(const std::vector<ModelStep>&)>& fails) {
  for (std::size_t chunk = steps.size() / 2; chunk >= 1; chunk /= 2) {
    for (std::size_t at = 0; at + chunk <= steps.size();) {
      std::vector<ModelStep> fewer(steps.begin(), steps.begin() + static_cast<std::ptrdiff_t>(at));
      fewer.insert(fewer.end(), steps.begin() + static_cast<std::ptrdiff_t>(at + chunk), steps.end());
      if (fails(fewer)) {
        steps = std::move(fewer);
      } else {
        at += chunk;
      }
    }
  }
  return steps;
}

// A test-only setting from the environment (the runner in scripts/ sets them).
inline std::uint64_t ModelSetting(const char* name, std::uint64_t fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::strtoull(value, nullptr, 10) : fallback;
}

}  // namespace testsupport
