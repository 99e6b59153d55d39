// The `client` program.
#include "client/shell/entry.h"

int main() {
  return client::main();
}
