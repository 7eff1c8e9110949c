/*
 * Holds a fixed table of container types and answers two questions from it: what they are, as
 * JSON, and whether an identifier is among them. Both functions read the same constant table, so a
 * new type needs just one new row, and no locking is needed.
 */
#include "stacks.h"

namespace emulator {
namespace {

// The members point to string literals, which live as long as the program.
struct Stack {
  const char* identifier;
  const char* name;
  const char* short_name;
  const char* version;
  const char* image;
  const char* group;
};

// Identifiers starting with "devpad" are internal stacks that listings leave out.
const Stack kStacks[] = {
    {"bash", "Bash", "Bash", "5.2", "stacks/bash:5.2", "language"},
    {"python", "Python", "Python", "3.11", "stacks/python:3.11", "language"},
    {"ruby", "Ruby", "Ruby", "3.1", "stacks/ruby:3.1", "language"},
    {"nodejs", "Node.js", "Node", "18", "stacks/nodejs:18", "language"},
    {"golang", "Go", "Go", "1.21", "stacks/golang:1.21", "language"},
    {"php", "PHP", "PHP", "8.2", "stacks/php:8.2", "language"},
    {"rails", "Ruby on Rails", "Rails", "7.0", "stacks/rails:7.0", "framework"},
    {"django", "Django", "Django", "4.2", "stacks/django:4.2", "framework"},
    {"express", "Express", "Express", "4.18", "stacks/express:4.18", "framework"},
    {"devpad", "Devpad", "Devpad", "1.0", "stacks/devpad:1.0", "internal"},
    {"devpad-python", "Devpad Python", "Devpad", "1.0", "stacks/devpad-python:1.0", "internal"},
};

}  // namespace

// Rows keep their table order, and the ordered type keeps the members as written. The `image`
// field appears under the key "image_name".
nlohmann::ordered_json Stacks() {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& s : kStacks)
    list.push_back({{"identifier", s.identifier},
                    {"name", s.name},
                    {"short_name", s.short_name},
                    {"version", s.version},
                    {"image_name", s.image},
                    {"group", s.group}});
  return {{"container_types", list}};
}

// The std::string on the left makes this a comparison of contents, not of pointers. It is exact,
// so "bash" matches while "Bash" does not.
bool IsStack(const std::string& identifier) {
  for (const auto& s : kStacks)
    if (identifier == s.identifier) return true;
  return false;
}

}  // namespace emulator
