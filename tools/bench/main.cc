#include "platform/console.h"

int main() {
  ConsoleInit();
  ConsolePrint("[!] beauty_bench: the beauty pipeline is not built yet\n");
  return 1;
}
