// Kavro Agent: the IT technician's console.
#include "apps/agent/startup.hpp"

int main() {
  kavro::agent::run();
}
