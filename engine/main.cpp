#include <cstdio>
int main() {
  std::puts("{\"error\":\"engine not built yet\"}");
  return 1;
}
