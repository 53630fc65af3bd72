#include "platform/console.h"

int main() {
  ConsoleInit();
  ConsolePrint("[!] color_check: the colour converters are not built yet\n");
  return 1;
}
