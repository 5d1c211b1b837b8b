// The AI messages stand-in as a process of its own, for tests that drive the real programs: it
// prints its address on the first line of its output and runs until its standard input closes.
#include <cstdlib>
#include <iostream>
#include <string>

#include "fakes/ai_messages.h"

int main() {
  fakes::AiMessages ai;
  std::cout << ai.url() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  std::_Exit(0);
}
