#include "platform/console.h"

int main() {
  ConsoleInit();
  ConsoleSetTitle("澄映 — 岚序网络");
  ConsolePrint("[i] %s\n", "Velora 1.0.1 (build 2026-12-08 00:04)");
  return 0;
}
