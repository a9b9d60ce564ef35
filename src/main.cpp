#include <cstdio>

int main(int, char**) {
  std::puts("tavolin-epos");
  return 0;
}
