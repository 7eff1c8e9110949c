#include <cstdio>
int main() {
  std::fputs("varnook-emulator: not built yet\n", stderr);
  return 1;
}
