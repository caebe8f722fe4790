#include <cstdio>

int main() {
  std::fputs("Corvane could not start: this build has no launch modes yet.\n", stderr);
  return 1;
}
