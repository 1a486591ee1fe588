// The floor of the memory figures: a C++ program that links the standard
// library and does nothing.
#include <chrono>
#include <string>
#include <thread>

int main() {
  std::string name = "bare";
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
